#include "config/config.h"

#include "common/atomic_file.h"
#include "common/file.h"
#include "common/log.h"
#include "common/path_text.h"
#include "platform/account.h"
#include "platform/host.h"
#include "platform/os_error.h"
#include "platform/service_manager.h"
#include "win_service/service_env.h"

#include <fmt/format.h>

#include <cstring>
#include <vector>

namespace nimbra::config {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> log() { return common::log::get("pylk_support_wrapper::config"); }

// Creates `folder` with its missing parents.
common::Result<void> create_folder(const fs::path& folder) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        fs::create_directory(*it, ec);
        if (ec)
            return common::make_error(fmt::format("Konnte Ordner {} nicht anlegen", common::path_to_utf8(folder)),
                                      ec.message());
    }
    if (!fs::is_directory(folder, ec))
        return common::make_error(fmt::format("Konnte Ordner {} nicht anlegen", common::path_to_utf8(folder)),
                                  std::strerror(ENOTDIR));
    return {};
}

std::string os_error_with_code(int err) { return fmt::format("{} (os error {})", platform::os_error_text(err), err); }

enum class Wording { user, service };

common::Result<void> save_config_file(const fs::path& path, const ClientConfig& config, Wording wording) {
    const bool service = wording == Wording::service;
    // The service's folder is made the administrator's alone (on Windows with an ACL of its
    // own, not ProgramData's, which lets every user write into new folders): the service
    // takes its configuration, and its worker writes its token, only from such a folder.
    auto made = service ? platform::prepare_service_folder(path.parent_path()) : create_folder(path.parent_path());
    if (!made) return common::make_error(made.error(), made.cause());
    auto saved = common::write_file_atomically(path, write_client_config(config, common::json::Layout::pretty) + "\n");
    if (saved) return {};
    if (service) return common::make_error(os_error_with_code(saved.os_error()));
    if (saved.step() == common::AtomicWriteResult::Step::rename)
        return common::make_error(fmt::format("Konnte {} nicht aktivieren", common::path_to_utf8(path)),
                                  platform::os_error_text(saved.os_error()));
    return common::make_error(fmt::format("Konnte {} nicht schreiben", common::path_to_utf8(saved.path())),
                              platform::os_error_text(saved.os_error()));
}

// Whether an administrator's process may take `path`: it and its folder belong to the
// administrator and nobody else may write them. A missing file is no reason for a warning.
bool trusted_by_administrator(const fs::path& path) {
    auto file = platform::file_access(path);
    if (!file) {
        if (file.cause() != std::to_string(ENOENT))
            log()->warn("service configuration unreadable; using defaults path={} err={}", common::path_to_utf8(path),
                        file.error());
        return false;
    }
    auto folder = platform::file_access(path.parent_path().empty() ? fs::path(".") : path.parent_path());
    bool trusted = folder && folder->owned_by_administrator && !folder->writable_by_others &&
                   file->owned_by_administrator && !file->writable_by_others;
    if (!trusted)
        log()->warn(
            "service configuration ignored: it or its folder is not the administrator's alone; using defaults "
            "path={}",
            common::path_to_utf8(path));
    return trusted;
}

}  // namespace

std::optional<fs::path> user_config_path() {
    if (auto folder = platform::user_config_folder()) return *folder / "nimbra-support" / "config.json";
    return std::nullopt;
}

fs::path service_config_path() { return win_service::service_data_dir() / "service.json"; }

ClientConfig load_config_file(const fs::path& path) {
    auto bytes = common::read_whole_file(path);
    if (!bytes) return {};
    auto config = read_client_config(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    return config ? *config : ClientConfig{};
}

ClientConfig load_user_config() {
    auto path = user_config_path();
    return path ? load_config_file(*path) : ClientConfig{};
}

ClientConfig load_service_config() {
    auto path = service_config_path();
    if (win_service::is_elevated() && !trusted_by_administrator(path)) return {};
    return load_config_file(path);
}

common::Result<void> save_user_config(const ClientConfig& config) {
    auto path = user_config_path();
    if (!path) return common::make_error("Konfigurationsordner konnte nicht ermittelt werden");
    return save_config_file(*path, config, Wording::user);
}

common::Result<void> save_service_config(const ClientConfig& config) {
    return save_config_file(service_config_path(), config, Wording::service);
}

}  // namespace nimbra::config
