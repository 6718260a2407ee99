#include "platform/service_manager.h"

#include "platform/host.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace nimbra::platform {
namespace {

constexpr const char* manager_name = "org.freedesktop.systemd1";
constexpr const char* manager_path = "/org/freedesktop/systemd1";
constexpr const char* manager_interface = "org.freedesktop.systemd1.Manager";
constexpr const char* unit_interface = "org.freedesktop.systemd1.Unit";
// Each call to the manager waits at most this long (microseconds).
constexpr std::uint64_t call_timeout_us = 1'000'000;

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct ErrorFree {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~ErrorFree() { sd_bus_error_free(&error); }
};

std::optional<std::string> unit_property(sd_bus* bus, const char* path, const char* property) {
    ErrorFree e;
    char* value = nullptr;
    if (sd_bus_get_property_string(bus, manager_name, path, unit_interface, property, &e.error, &value) < 0)
        return std::nullopt;
    std::string out = value ? value : "";
    std::free(value);
    return out;
}

}  // namespace

ServiceUnitStatus query_service_unit(std::string_view unit) {
    using Outcome = ServiceUnitStatus::Outcome;
    ServiceUnitStatus status;
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0) return status;
    std::unique_ptr<sd_bus, BusCloser> bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), call_timeout_us);

    const std::string name(unit);
    ErrorFree e;
    sd_bus_message* reply_raw = nullptr;
    int r = sd_bus_call_method(bus.get(), manager_name, manager_path, manager_interface, "LoadUnit", &e.error,
                               &reply_raw, "s", name.c_str());
    std::unique_ptr<sd_bus_message, MessageUnref> reply(reply_raw);
    if (r < 0) {
        // Nobody owns the manager's name (or the bus went away under us): no manager to ask.
        const bool no_manager = sd_bus_error_has_names(&e.error, SD_BUS_ERROR_SERVICE_UNKNOWN,
                                                       SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_NO_REPLY,
                                                       SD_BUS_ERROR_DISCONNECTED) ||
                                r == -ECONNRESET || r == -ENOTCONN || r == -ETIMEDOUT;
        status.outcome = no_manager ? Outcome::unreachable : Outcome::not_found;
        return status;
    }
    const char* path = nullptr;
    if (sd_bus_message_read(reply.get(), "o", &path) < 0 || !path) {
        status.outcome = Outcome::not_found;
        return status;
    }
    const std::string unit_path = path;
    auto load = unit_property(bus.get(), unit_path.c_str(), "LoadState");
    if (load && *load == "not-found") {
        status.outcome = Outcome::not_found;
        return status;
    }
    auto active = unit_property(bus.get(), unit_path.c_str(), "ActiveState");
    auto sub = unit_property(bus.get(), unit_path.c_str(), "SubState");
    if (!load || !active || !sub) {
        status.outcome = Outcome::read_failed;
        return status;
    }
    status.outcome = Outcome::read;
    status.active_state = std::move(*active);
    status.sub_state = std::move(*sub);
    return status;
}

std::optional<std::uint32_t> console_session_user() {
    auto session = env_var("XDG_SESSION_ID");
    if (!session || session->empty()) return std::nullopt;
    uid_t uid = 0;
    if (sd_session_get_uid(session->c_str(), &uid) < 0) return std::nullopt;
    return static_cast<std::uint32_t>(uid);
}

common::Result<void> prepare_service_folder(const std::filesystem::path& folder) {
    auto refuse = [&](std::string why) {
        return common::make_error("Dienstordner " + folder.string() + " ist nicht geschützt: " + why);
    };
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            int err = errno;
            return common::make_error("Konnte Ordner " + folder.string() + " nicht anlegen", std::strerror(err));
        }
        std::error_code ec;
        if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
        // mkdir's mode passes through the umask; chmod then sets it exactly.
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            int err = errno;
            return common::make_error("Konnte Ordner " + folder.string() + " nicht anlegen", std::strerror(err));
        }
        if (::lstat(folder.c_str(), &st) != 0) {
            int err = errno;
            return common::make_error("Konnte Ordner " + folder.string() + " nicht anlegen", std::strerror(err));
        }
        if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && ::chmod(folder.c_str(), 0755) == 0) st.st_mode = S_IFDIR | 0755;
    }
    if (!S_ISDIR(st.st_mode)) return refuse("kein Ordner");
    if (st.st_uid != ::geteuid()) return refuse("gehört Benutzer " + std::to_string(st.st_uid));
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse("für andere beschreibbar");
    return {};
}

}  // namespace nimbra::platform
