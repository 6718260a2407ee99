#include "updater/download.h"

#include "common/path_text.h"
#include "common/text.h"
#include "platform/update_files.h"
#include "updater/package.h"
#include "updater/sha256.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace nimbra::updater {
namespace {

using common::make_error;

constexpr const char* not_loaded_text = "Update-Paket konnte nicht geladen werden";
constexpr const char* interrupted_text = "Download unterbrochen";
constexpr const char* moved_text = "Temporäres Update-Verzeichnis wurde während des Updates verändert";

std::uint8_t percentage(std::uint64_t received, std::uint64_t total) {
    if (total == 0) return 0;
    const std::uint64_t scaled = received > std::numeric_limits<std::uint64_t>::max() / 100
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : received * 100;
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / total, 100));
}

// Removes the update folder when the download fails after it was made.
struct FolderCleanup {
    std::filesystem::path path;
    bool armed = true;
    ~FolderCleanup() {
        if (armed) platform::remove_own_folder(path);
    }
};

}  // namespace

std::string update_folder_name(std::string_view version) {
    std::string safe(version);
    std::replace_if(
        safe.begin(), safe.end(), [](char c) { return c == '/' || c == '\\' || c == ' '; }, '_');
    return "nimbra-update-" + safe + "-" + platform::process_id_text();
}

std::string package_file_name(std::string_view filename) {
    const std::string lower = common::to_lower_ascii(filename);
    if (lower.size() >= 4 && lower.ends_with(".exe")) return "package.exe";
    if (lower.ends_with(".dmg")) return "package.dmg";
    return "package.zip";
}

boost::asio::awaitable<common::Result<PreparedUpdate>> prepare_update(AvailableUpdate update,
                                                                      ProgressCallback on_progress) {
    DownloadSettings settings;
    auto result = co_await prepare_update(std::move(update), std::move(on_progress), std::move(settings));
    co_return result;
}

boost::asio::awaitable<common::Result<PreparedUpdate>> prepare_update(AvailableUpdate update,
                                                                      ProgressCallback on_progress,
                                                                      DownloadSettings settings) {
    auto install_dir = check_install_dir_writable();
    if (!install_dir) co_return install_dir.error_value();

    std::error_code ec;
    std::filesystem::path root = settings.temp_root ? *settings.temp_root : std::filesystem::temp_directory_path(ec);
    if (ec) co_return make_error("Temporäres Update-Verzeichnis nicht erstellbar", ec.message());
    std::filesystem::path temp_dir = root / common::path_from_utf8(update_folder_name(update.version));
    // Made new and private: a folder or link another user planted under this predictable
    // name is never taken over (they could swap the verified files before they are used),
    // nor may it stop the update: a name nobody can foresee is taken instead.
    // Declared before the folders it removes: Windows removes no folder while it is held open.
    FolderCleanup cleanup{{}, false};
    auto folder = platform::make_private_folder(temp_dir);
    if (!folder) {
        auto unforeseeable =
            platform::make_unforeseeable_private_folder(root, common::path_to_utf8(temp_dir.filename()) + "-");
        if (!unforeseeable)
            co_return make_error("Temporäres Update-Verzeichnis nicht erstellbar",
                                 folder.error() + "; " + unforeseeable.error());
        temp_dir = std::move(unforeseeable->path);
        folder = std::move(unforeseeable->folder);
    }

    const std::string package_name = package_file_name(update.filename);
    const std::filesystem::path package_path = temp_dir / common::path_from_utf8(package_name);
    const std::filesystem::path extracted_path = temp_dir / "extracted";
    auto extracted = folder->make_folder("extracted");
    if (!extracted) co_return make_error(extracted.error());

    cleanup.path = temp_dir;
    cleanup.armed = true;
    auto client = update_http_client(settings.http);
    if (!client) co_return client.error_value();

    // Every hop must stay at the origin the check resolved (the relay's): a redirect must
    // not fetch the package from elsewhere, nor downgrade https to http.
    auto origin = net::parse_url(update.url);
    if (!origin) co_return make_error(not_loaded_text, origin.error());
    net::Url origin_url = *origin;
    RedirectCheck same_origin = [origin_url](const net::Url& next) { return net::same_origin(next, origin_url); };
    const std::string url = origin->href();
    auto response = co_await (*client)->get(url, std::move(same_origin));
    if (!response) co_return make_error(not_loaded_text, response.error() + ": " + response.cause());
    const unsigned status = response->status();
    if (status < 200 || status > 299)
        co_return make_error("Download fehlgeschlagen (HTTP " + status_text(status) + ")");

    const std::optional<std::uint64_t> announced = response->content_length();
    const std::uint64_t total = announced ? *announced : update.size;
    const std::uint64_t bound =
        update.size > 0 ? std::min(update.size, settings.max_package_bytes) : settings.max_package_bytes;
    if (announced && *announced > bound)
        co_return make_error(interrupted_text, "the announced length " + std::to_string(*announced) + " is above " +
                                                   std::to_string(bound) + " bytes");

    auto file = folder->create_private_file(package_name);
    if (!file) co_return make_error("Update-Datei konnte nicht erstellt werden", file.error());
    Sha256 hash;
    if (!hash.ok()) co_return make_error("Update-Datei konnte nicht erstellt werden", "SHA-256 not available");
    std::uint64_t received = 0;
    std::optional<std::uint8_t> reported;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) co_return make_error(interrupted_text, chunk.error() + ": " + chunk.cause());
        if (!*chunk) break;
        const std::string& bytes = **chunk;
        if (bytes.size() > bound - received)
            co_return make_error(interrupted_text, "the body is longer than " + std::to_string(bound) + " bytes");
        auto written = file->write(bytes.data(), bytes.size());
        if (!written) co_return make_error("Fehler beim Schreiben der Update-Datei", written.error());
        hash.update(bytes);
        received += bytes.size();
        const std::uint8_t percent = percentage(received, total);
        if (percent != reported) {
            reported = percent;
            if (on_progress) on_progress(percent);
        }
    }

    // Closed before it is read again: Windows shares no file that a handle still writes to.
    (void)file->close();
    const std::string actual = hash.hex_digest();
    const std::string expected = common::to_lower_ascii(common::trim_unicode_space(update.sha256));
    if (!common::constant_time_equals(actual, expected))
        co_return make_error("Prüfsumme (SHA-256) des Update-Pakets stimmt nicht überein");

    // The file that was verified and the folder made for it, through the folder held open
    // since: in a temporary folder others may write to, the folder's path may lead
    // elsewhere by now.
    auto root_path = extract_update_package(*folder, package_path, *extracted, extracted_path);
    if (!root_path) co_return root_path.error_value();
    // What follows takes the programs by these paths: they must still lead to what was
    // unpacked here.
    if (!folder->is_at(temp_dir) || !extracted->is_at(extracted_path))
        co_return make_error(moved_text, common::path_to_utf8(temp_dir));
    if (*root_path != package_path) std::filesystem::remove(package_path, ec);
    cleanup.armed = false;
    co_return PreparedUpdate{update.version, temp_dir, *root_path};
}

}  // namespace nimbra::updater
