#include "win_service/service_control.h"

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "common/random.h"
#include "platform/child_process.h"
#include "platform/host.h"
#include "platform/machine_registry.h"
#include "platform/service_files.h"
#include "win_service/service_env.h"
#include "win_service/service_state.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <thread>


namespace nimbra::win_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto poll_interval = 200ms;
constexpr auto start_wait = 10s;
constexpr auto stop_wait = 12s;
constexpr auto restart_pause = 400ms;

constexpr const char* install_admin_text = "Administrator-Rechte erforderlich, um den Windows-Dienst zu installieren.";
constexpr const char* uninstall_admin_text = "Administrator-Rechte erforderlich, um den Dienst zu deinstallieren.";
constexpr const char* manager_unreachable_text = "Service Control Manager konnte nicht geöffnet werden";
constexpr const char* not_installed_text = "Windows-Dienst ist nicht installiert.";
constexpr const char* stop_timeout_text = "Windows-Dienst wurde nicht rechtzeitig beendet.";

bool is_stopped(const platform::ServiceUnitStatus& status) {
    const auto state = service_state_from(status);
    return state == ServiceState::stopped || state == ServiceState::not_installed;
}

bool is_loaded(const platform::ServiceUnitStatus& status) {
    return status.outcome == platform::ServiceUnitStatus::Outcome::read && status.load_state == "loaded";
}

// Polls until `done` holds or `limit` has passed; the state is queried at least once.
template <class Done>
bool poll_until(platform::ServiceManagerBus& bus, const ServiceControlSystem& system, std::chrono::milliseconds limit,
                Done done) {
    const auto deadline = system.now() + limit;
    while (system.now() < deadline) {
        if (done(bus.unit_status(service_unit_name))) return true;
        system.sleep(poll_interval);
    }
    return false;
}

void wait_service_running(platform::ServiceManagerBus& bus, const ServiceControlSystem& system) {
    // Reaching the limit is no error: a service that is slow to report ready still starts.
    (void)poll_until(bus, system, start_wait, [](const platform::ServiceUnitStatus& status) {
        return service_state_from(status) == ServiceState::running;
    });
}

std::string os_text(int error) { return std::strerror(error); }

// Puts the running executable at the install path; the previous one comes back when the
// copy fails, so the service is never left without its executable.
common::Result<void> put_executable_in_place(const fs::path& executable, const fs::path& install_path) {
    const auto old = previous_executable_path(install_path);
    (void)platform::remove_plain_file(old);
    const bool moved = static_cast<bool>(platform::rename_file(install_path, old));
    auto copied = platform::copy_executable(executable, install_path);
    if (!copied) {
        if (moved) (void)platform::rename_file(old, install_path);
        return common::make_error(
            fmt::format("Konnte {} nicht nach {} kopieren", executable.string(), install_path.string()), copied.reason);
    }
    (void)platform::remove_plain_file(old);
    return {};
}

bool same_file_path(const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    const auto ca = fs::weakly_canonical(a, ec1);
    const auto cb = fs::weakly_canonical(b, ec2);
    if (ec1 || ec2) return a.lexically_normal() == b.lexically_normal();
    return ca == cb;
}

// Writes the unit, has the manager read it and links it for the start at boot. 0 or the
// errno of the failed step.
int configure_unit(platform::ServiceManagerBus& bus, const ServiceControlSystem& system, const fs::path& install_path) {
    const auto unit_file = system.unit_folder / service_unit_name;
    auto written = common::write_file_atomically(unit_file, service_unit_text(install_path),
                                                 {.mode = 0644});
    if (!written) return written.os_error() != 0 ? written.os_error() : EIO;
    if (const int r = bus.reload(); r != 0) return r;
    return bus.enable_unit_file(service_unit_name);
}

// The SAS policy becomes 1 only when nobody has set it; everything else leaves it alone.
void apply_default_sas_policy(const ServiceControlSystem& system) {
    auto current = platform::read_machine_value(sas_policy_key, sas_policy_value, system.registry_file);
    if (current.outcome != platform::MachineValue::Outcome::absent) return;
    (void)platform::write_machine_value(sas_policy_key, sas_policy_value, 1, system.registry_file);
}

}  // namespace

ServiceControlSystem real_service_control() {
    return ServiceControlSystem{
        .open_manager = platform::open_service_manager,
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
        .own_executable = platform::current_executable,
        .save_config = config::save_service_config,
        .unit_folder = "/etc/systemd/system",
        .registry_file = platform::machine_registry_file(),
    };
}

fs::path service_install_path() {
    fs::path base = "/opt";
    // A relative folder would put the service's executable wherever the installer stands.
    if (auto value = platform::env_var("ProgramFiles")) {
        if (auto folder = common::path_from_utf8(*value); folder.is_absolute()) base = folder;
    }
    return base / "Nimbra Support" / "Nimbra-Support.exe";
}

fs::path previous_executable_path(const fs::path& install_path) {
    auto old = install_path;
    old.replace_extension("exe.old");
    return old;
}

std::string systemd_quoted(std::string_view word) {
    std::string out = "\"";
    for (const char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '%') {
            out += "%%";
        } else if (c == '$') {
            out += "$$";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string service_unit_text(const fs::path& install_path) {
    return fmt::format(
        "# {}\n"
        "[Unit]\n"
        "Description={}\n"
        "After=systemd-logind.service\n"
        "StartLimitIntervalSec=0\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "ExecStart={} --service\n"
        "Restart=on-failure\n"
        "RestartSec=5s\n"
        "KillMode=mixed\n"
        "TimeoutStopSec=10s\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        service_description, service_display_name, systemd_quoted(install_path.string()));
}

bool wait_service_stopped(platform::ServiceManagerBus& bus, const ServiceControlSystem& system, int* refused) {
    // An already stopped service just stays so; the first query sees it.
    const int request = bus.stop_unit(service_unit_name);
    if (refused) *refused = request;
    if (request == EACCES) return is_stopped(bus.unit_status(service_unit_name));
    return poll_until(bus, system, stop_wait, is_stopped);
}

common::Result<void> install_service(const config::ClientConfig& config, const ServiceControlSystem& system) {
    // Nothing is written for a caller who could not finish.
    if (!is_elevated()) return common::make_error(install_admin_text);
    auto saved = system.save_config(config);
    if (!saved) return saved;
    apply_default_sas_policy(system);

    auto executable = system.own_executable();
    if (!executable) return common::make_error("Aktueller Programmpfad nicht ermittelbar", os_text(errno ? errno : ENOENT));
    const auto install_path = service_install_path();
    const auto folder = install_path.parent_path();
    if (auto prepared = platform::prepare_private_folder(folder); !prepared)
        return common::make_error(fmt::format("Konnte Installationsordner {} nicht anlegen", folder.string()),
                                  prepared.reason);

    auto opened = system.open_manager();
    if (!opened.bus) return common::make_error(fmt::format("{} (Fehler {})", manager_unreachable_text, opened.error));
    auto& bus = *opened.bus;

    if (is_loaded(bus.unit_status(service_unit_name))) {
        int refused = 0;
        (void)wait_service_stopped(bus, system, &refused);
        if (refused == EACCES) return common::make_error(install_admin_text);
    }
    if (!same_file_path(*executable, install_path)) {
        auto placed = put_executable_in_place(*executable, install_path);
        if (!placed) return placed;
    }
    if (const int r = configure_unit(bus, system, install_path); r != 0) {
        if (r == EACCES) return common::make_error(install_admin_text);
        return common::make_error(fmt::format("Windows-Dienst konnte nicht angelegt werden (Fehler {})", r));
    }
    if (const int r = bus.start_unit(service_unit_name); r != 0) {
        if (r == EACCES) return common::make_error(install_admin_text);
        return common::make_error(fmt::format("Windows-Dienst konnte nicht gestartet werden (Fehler {})", r));
    }
    wait_service_running(bus, system);
    return {};
}

common::Result<void> uninstall_service(const ServiceControlSystem& system) {
    if (!is_elevated()) return common::make_error(uninstall_admin_text);
    auto opened = system.open_manager();
    if (!opened.bus) return common::make_error(uninstall_admin_text);
    auto& bus = *opened.bus;
    const auto unit_file = system.unit_folder / service_unit_name;
    if (is_loaded(bus.unit_status(service_unit_name))) {
        int refused = 0;
        (void)wait_service_stopped(bus, system, &refused);
        if (refused == EACCES) return common::make_error(uninstall_admin_text);
        int r = bus.disable_unit_file(service_unit_name);
        if (r == 0) {
            auto removed = platform::remove_plain_file(unit_file);
            if (!removed && removed.error != ENOENT) r = removed.error;
        }
        if (r == 0) r = bus.reload();
        if (r == EACCES) return common::make_error(uninstall_admin_text);
        if (r != 0) return common::make_error(fmt::format("Dienst konnte nicht gelöscht werden (Fehler {})", r));
    }
    (void)platform::remove_plain_file(ipc_endpoint_path());
    return {};
}

common::Result<void> start_service(const ServiceControlSystem& system) {
    auto opened = system.open_manager();
    if (!opened.bus) return common::make_error(manager_unreachable_text);
    auto& bus = *opened.bus;
    if (!is_loaded(bus.unit_status(service_unit_name))) return common::make_error(not_installed_text);
    if (const int r = bus.start_unit(service_unit_name); r != 0)
        return common::make_error(fmt::format("Dienst konnte nicht gestartet werden (Fehler {})", r));
    wait_service_running(bus, system);
    return {};
}

common::Result<void> stop_service(const ServiceControlSystem& system) {
    auto opened = system.open_manager();
    if (!opened.bus) return common::make_error(manager_unreachable_text);
    auto& bus = *opened.bus;
    // A service that is not there counts as stopped; its endpoint file is left alone.
    if (!is_loaded(bus.unit_status(service_unit_name))) return {};
    int refused = 0;
    if (!wait_service_stopped(bus, system, &refused))
        return refused != 0 ? common::make_error(stop_timeout_text, os_text(refused))
                            : common::make_error(stop_timeout_text);
    (void)platform::remove_plain_file(ipc_endpoint_path());
    return {};
}

common::Result<void> restart_service(const ServiceControlSystem& system) {
    auto stopped = stop_service(system);
    if (!stopped) return stopped;
    system.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(restart_pause));
    return start_service(system);
}

common::Result<void> start_service_restart(const fs::path& install_path, const ServiceControlSystem& system) {
    // The restart must not live in the service's own control group: the stop it asks for
    // would end it halfway.
    auto opened = system.open_manager();
    if (!opened.bus) return common::make_error(fmt::format("{} (Fehler {})", manager_unreachable_text, opened.error));
    const auto unit = fmt::format("NimbraSupport-restart-{}.service", common::random_hex(8));
    if (const int r = opened.bus->start_transient_unit(unit, {install_path.string(), "--restart-service"}); r != 0)
        return common::make_error(os_text(r));
    return {};
}

common::Result<void> install_service(const config::ClientConfig& config) {
    return install_service(config, real_service_control());
}
common::Result<void> uninstall_service() { return uninstall_service(real_service_control()); }
common::Result<void> start_service() { return start_service(real_service_control()); }
common::Result<void> stop_service() { return stop_service(real_service_control()); }
common::Result<void> restart_service() { return restart_service(real_service_control()); }
common::Result<void> start_service_restart(const fs::path& install_path) {
    return start_service_restart(install_path, real_service_control());
}

}  // namespace nimbra::win_service
