#include "platform/service_manager.h"

#include "common/atomic_file.h"
#include "common/random.h"
#include "linux/systemd_unit.h"
#include "platform/host.h"

#include <fmt/format.h>

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <cerrno>
#include <charconv>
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
// Each query of the manager waits at most this long (microseconds).
constexpr std::uint64_t call_timeout_us = 1'000'000;
// Calls that change something (a reload reads every unit file) may take longer on a busy
// machine.
constexpr std::uint64_t change_timeout_us = 25'000'000;
// Where the administrator's own units live.
constexpr const char* unit_folder = "/etc/systemd/system";

std::string unit_of(std::string_view name) { return std::string(name) + ".service"; }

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

ServiceUnitStatus unit_status_on(sd_bus* bus, std::string_view service) {
    using Outcome = ServiceUnitStatus::Outcome;
    ServiceUnitStatus status;
    const std::string name = unit_of(service);
    ErrorFree e;
    sd_bus_message* reply_raw = nullptr;
    int r = sd_bus_call_method(bus, manager_name, manager_path, manager_interface, "LoadUnit", &e.error, &reply_raw,
                               "s", name.c_str());
    std::unique_ptr<sd_bus_message, MessageUnref> reply(reply_raw);
    if (r < 0) {
        // Nobody owns the manager's name (or the bus went away under us): no manager to ask.
        const bool no_manager =
            sd_bus_error_has_names(&e.error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER,
                                   SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_DISCONNECTED) ||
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
    auto load = unit_property(bus, unit_path.c_str(), "LoadState");
    if (load && *load == "not-found") {
        status.outcome = Outcome::not_found;
        status.load_state = *load;
        return status;
    }
    auto active = unit_property(bus, unit_path.c_str(), "ActiveState");
    auto sub = unit_property(bus, unit_path.c_str(), "SubState");
    if (!load || !active || !sub) {
        status.outcome = Outcome::read_failed;
        return status;
    }
    status.outcome = Outcome::read;
    status.load_state = std::move(*load);
    status.active_state = std::move(*active);
    status.sub_state = std::move(*sub);
    return status;
}

// 0, or the errno of a failed call; a refusal for lack of rights is always EACCES.
int call_outcome(int r, const sd_bus_error& error) {
    if (r >= 0) return 0;
    if (sd_bus_error_has_names(&error, SD_BUS_ERROR_ACCESS_DENIED, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED) ||
        r == -EPERM)
        return EACCES;
    return -r;
}

std::unique_ptr<sd_bus, BusCloser> connect_system_bus(int& error) {
    sd_bus* raw = nullptr;
    const int r = sd_bus_open_system(&raw);
    if (r < 0) {
        error = -r;
        return nullptr;
    }
    std::unique_ptr<sd_bus, BusCloser> bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), call_timeout_us);
    return bus;
}

class SystemdBus final : public ServiceManagerBus {
public:
    explicit SystemdBus(std::unique_ptr<sd_bus, BusCloser> bus) : bus_(std::move(bus)) {}

    ServiceUnitStatus unit_status(std::string_view name) override { return unit_status_on(bus_.get(), name); }

    // Writes the unit, has the manager read it and links it for the start at boot.
    int configure(const ServiceDefinition& definition, bool* existing_unopenable) override {
        if (existing_unopenable) *existing_unopenable = false;
        const auto unit = unit_of(definition.name);
        auto written = common::write_file_atomically(std::filesystem::path(unit_folder) / unit,
                                                     systemd_unit_text(definition), {.mode = 0644});
        if (!written) return written.os_error() != 0 ? written.os_error() : EIO;
        if (const int r = call("Reload", ""); r != 0) return r;
        // Not runtime-only, and replacing links that point elsewhere.
        return call_with_files("EnableUnitFiles", unit, true);
    }

    int remove(std::string_view name) override {
        const auto unit = unit_of(name);
        int r = call_with_files("DisableUnitFiles", unit, false);
        if (r == 0 && ::unlink((std::filesystem::path(unit_folder) / unit).c_str()) != 0 && errno != ENOENT) r = errno;
        if (r == 0) r = call("Reload", "");
        return r;
    }

    int start_unit(std::string_view name) override {
        const std::string unit = unit_of(name);
        return call("StartUnit", "ss", unit.c_str(), "replace");
    }

    int stop_unit(std::string_view name) override {
        const std::string unit = unit_of(name);
        return call("StopUnit", "ss", unit.c_str(), "replace");
    }

    // A transient unit of its own, outside the caller's control group; the manager forgets
    // it once it has ended.
    int start_detached(const std::vector<std::string>& argv) override {
        return start_transient_unit(fmt::format("NimbraSupport-restart-{}.service", common::random_hex(8)), argv);
    }

private:
    int start_transient_unit(std::string_view unit, const std::vector<std::string>& argv) {
        if (argv.empty()) return EINVAL;
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_call(bus_.get(), &raw, manager_name, manager_path, manager_interface,
                                               "StartTransientUnit");
        if (r < 0) return -r;
        std::unique_ptr<sd_bus_message, MessageUnref> m(raw);
        const std::string name(unit);
        r = sd_bus_message_append(m.get(), "ss", name.c_str(), "fail");
        if (r >= 0) r = sd_bus_message_open_container(m.get(), 'a', "(sv)");
        if (r >= 0) r = sd_bus_message_append(m.get(), "(sv)", "Description", "s", "Nimbra Remote Support restart");
        if (r >= 0) r = sd_bus_message_append(m.get(), "(sv)", "CollectMode", "s", "inactive-or-failed");
        // ExecStart: a(sasb), one command: program, its argument vector, failure not ignored.
        if (r >= 0) r = sd_bus_message_open_container(m.get(), 'r', "sv");
        if (r >= 0) r = sd_bus_message_append(m.get(), "s", "ExecStart");
        if (r >= 0) r = sd_bus_message_open_container(m.get(), 'v', "a(sasb)");
        if (r >= 0) r = sd_bus_message_open_container(m.get(), 'a', "(sasb)");
        if (r >= 0) r = sd_bus_message_open_container(m.get(), 'r', "sasb");
        if (r >= 0) r = sd_bus_message_append(m.get(), "s", argv.front().c_str());
        if (r >= 0) r = sd_bus_message_open_container(m.get(), 'a', "s");
        for (const auto& arg : argv)
            if (r >= 0) r = sd_bus_message_append(m.get(), "s", arg.c_str());
        if (r >= 0) r = sd_bus_message_close_container(m.get());
        if (r >= 0) r = sd_bus_message_append(m.get(), "b", 0);
        for (int level = 0; level < 4 && r >= 0; ++level) r = sd_bus_message_close_container(m.get());
        if (r >= 0) r = sd_bus_message_close_container(m.get());  // the properties
        if (r >= 0) r = sd_bus_message_append(m.get(), "a(sa(sv))", 0);
        if (r < 0) return -r;
        return send(m.get());
    }

    int send(sd_bus_message* m) {
        ErrorFree e;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call(bus_.get(), m, change_timeout_us, &e.error, &reply);
        sd_bus_message_unref(reply);
        return call_outcome(r, e.error);
    }

    template <class... Args>
    int call(const char* method, const char* signature, Args... args) {
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_call(bus_.get(), &raw, manager_name, manager_path, manager_interface, method);
        if (r < 0) return -r;
        std::unique_ptr<sd_bus_message, MessageUnref> m(raw);
        if constexpr (sizeof...(Args) > 0) r = sd_bus_message_append(m.get(), signature, args...);
        if (r < 0) return -r;
        return send(m.get());
    }

    // EnableUnitFiles(as files, b runtime, b force) and DisableUnitFiles(as files, b runtime).
    int call_with_files(const char* method, const std::string& unit, bool enable) {
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_call(bus_.get(), &raw, manager_name, manager_path, manager_interface, method);
        if (r < 0) return -r;
        std::unique_ptr<sd_bus_message, MessageUnref> m(raw);
        r = sd_bus_message_append(m.get(), "asb", 1, unit.c_str(), 0);
        if (r >= 0 && enable) r = sd_bus_message_append(m.get(), "b", 1);
        if (r < 0) return -r;
        return send(m.get());
    }

    std::unique_ptr<sd_bus, BusCloser> bus_;
};

}  // namespace

ServiceUnitStatus query_service_unit(std::string_view name) {
    int error = 0;
    auto bus = connect_system_bus(error);
    if (!bus) return {};
    return unit_status_on(bus.get(), name);
}

// One connection serves both: the manager checks the rights of each call.
OpenedServiceManager open_service_manager(ManagerAccess) {
    OpenedServiceManager opened;
    auto bus = connect_system_bus(opened.error);
    if (bus) opened.bus = std::make_unique<SystemdBus>(std::move(bus));
    return opened;
}

bool refused_for_rights(int error) { return error == EACCES; }

int rights_refused_error() { return EACCES; }

std::optional<std::string> console_session_user() {
    auto session = env_var("XDG_SESSION_ID");
    if (!session || session->empty()) return std::nullopt;
    uid_t uid = 0;
    if (sd_session_get_uid(session->c_str(), &uid) < 0) return std::nullopt;
    return std::to_string(uid);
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
        if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && ::chmod(folder.c_str(), 0755) == 0)
            st.st_mode = S_IFDIR | 0755;
    }
    if (!S_ISDIR(st.st_mode)) return refuse("kein Ordner");
    if (st.st_uid != ::geteuid()) return refuse("gehört Benutzer " + std::to_string(st.st_uid));
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse("für andere beschreibbar");
    return {};
}

common::Result<void> write_service_file(const std::filesystem::path& path, std::string_view bytes,
                                        const std::optional<std::string>& reader) {
    common::AtomicWriteOptions options;
    options.mode = 0600;
    if (reader) {
        std::uint32_t uid = 0;
        const auto* end = reader->data() + reader->size();
        if (auto [at, ec] = std::from_chars(reader->data(), end, uid); ec != std::errc() || at != end)
            return common::make_error("invalid reader " + *reader);
        options.owner = common::AtomicWriteOptions::Owner{uid, std::nullopt};
    }
    if (auto written = common::write_file_atomically(path, bytes, options); !written)
        return common::make_error(written.error());
    return {};
}

}  // namespace nimbra::platform
