#include "win_service/service_control.h"

#include "common/path_text.h"
#include "platform/child_process.h"
#include "platform/host.h"
#include "platform/os_error.h"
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
        if (done(bus.unit_status(service_name))) return true;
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
        return common::make_error(fmt::format("Konnte {} nicht nach {} kopieren", common::path_to_utf8(executable),
                                              common::path_to_utf8(install_path)),
                                  copied.reason);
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

// The SAS policy becomes 1 only when nobody has set it; everything else leaves it alone.
void apply_default_sas_policy(const ServiceControlSystem& system) {
    if (system.read_sas_policy().outcome != platform::MachineValue::Outcome::absent) return;
    (void)system.write_sas_policy(1);
}

}  // namespace

ServiceControlSystem real_service_control() {
    return ServiceControlSystem{
        .open_manager = [](platform::ManagerAccess access) { return platform::open_service_manager(access); },
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
        .own_executable = platform::current_executable,
        .save_config = config::save_service_config,
        .read_sas_policy = [] { return platform::read_machine_value(sas_policy_key, sas_policy_value); },
        .write_sas_policy =
            [](std::uint32_t value) { return platform::write_machine_value(sas_policy_key, sas_policy_value, value); },
    };
}

fs::path service_install_path() { return programs_folder() / "Nimbra Support" / "Nimbra-Support.exe"; }

fs::path previous_executable_path(const fs::path& install_path) {
    auto old = install_path;
    old.replace_extension("exe.old");
    return old;
}

platform::ServiceDefinition service_definition(const fs::path& install_path) {
    return platform::ServiceDefinition{
        .name = std::string(service_name),
        .display_name = std::string(service_display_name),
        .description = std::string(service_description),
        .program = install_path,
        .args = {"--service"},
        .restart_delays = {5000ms, 15000ms, 30000ms},
        .failure_reset = 86400s,
    };
}

bool wait_service_stopped(platform::ServiceManagerBus& bus, const ServiceControlSystem& system, int* refused) {
    // An already stopped service just stays so; the first query sees it.
    const int request = bus.stop_unit(service_name);
    if (refused) *refused = request;
    if (platform::refused_for_rights(request)) return is_stopped(bus.unit_status(service_name));
    return poll_until(bus, system, stop_wait, is_stopped);
}

common::Result<void> install_service(const config::ClientConfig& config, const ServiceControlSystem& system) {
    // Nothing is written for a caller who could not finish.
    if (!is_elevated()) return common::make_error(install_admin_text);
    auto saved = system.save_config(config);
    if (!saved) return saved;
    apply_default_sas_policy(system);

    auto executable = system.own_executable();
    if (!executable)
        return common::make_error("Aktueller Programmpfad nicht ermittelbar", os_text(errno ? errno : ENOENT));
    const auto install_path = service_install_path();
    const auto folder = install_path.parent_path();
    if (auto prepared = platform::prepare_private_folder(folder); !prepared)
        return common::make_error(
            fmt::format("Konnte Installationsordner {} nicht anlegen", common::path_to_utf8(folder)), prepared.reason);

    auto opened = system.open_manager(platform::ManagerAccess::full);
    if (!opened.bus) {
        if (platform::refused_for_rights(opened.error)) return common::make_error(install_admin_text);
        return common::make_error(fmt::format("{} (Fehler {})", manager_unreachable_text, opened.error));
    }
    auto& bus = *opened.bus;

    if (is_loaded(bus.unit_status(service_name))) {
        int refused = 0;
        (void)wait_service_stopped(bus, system, &refused);
        if (platform::refused_for_rights(refused)) return common::make_error(install_admin_text);
    }
    if (!same_file_path(*executable, install_path)) {
        auto placed = put_executable_in_place(*executable, install_path);
        if (!placed) return placed;
    }
    bool existing_unopenable = false;
    if (const int r = bus.configure(service_definition(install_path), &existing_unopenable); r != 0) {
        if (platform::refused_for_rights(r) && !existing_unopenable) return common::make_error(install_admin_text);
        if (existing_unopenable) return common::make_error("Bestehender Dienst konnte nicht geöffnet werden");
        return common::make_error(fmt::format("Windows-Dienst konnte nicht angelegt werden (Fehler {})", r));
    }
    if (const int r = bus.start_unit(service_name); r != 0) {
        if (platform::refused_for_rights(r)) return common::make_error(install_admin_text);
        return common::make_error(fmt::format("Windows-Dienst konnte nicht gestartet werden (Fehler {})", r));
    }
    wait_service_running(bus, system);
    return {};
}

common::Result<void> uninstall_service(const ServiceControlSystem& system) {
    if (!is_elevated()) return common::make_error(uninstall_admin_text);
    auto opened = system.open_manager(platform::ManagerAccess::full);
    if (!opened.bus) return common::make_error(uninstall_admin_text);
    auto& bus = *opened.bus;
    if (is_loaded(bus.unit_status(service_name))) {
        int refused = 0;
        (void)wait_service_stopped(bus, system, &refused);
        if (platform::refused_for_rights(refused)) return common::make_error(uninstall_admin_text);
        const int r = bus.remove(service_name);
        if (platform::refused_for_rights(r)) return common::make_error(uninstall_admin_text);
        if (r != 0) return common::make_error(fmt::format("Dienst konnte nicht gelöscht werden (Fehler {})", r));
    }
    (void)platform::remove_plain_file(ipc_endpoint_path());
    return {};
}

common::Result<void> start_service(const ServiceControlSystem& system) {
    auto opened = system.open_manager(platform::ManagerAccess::connect);
    if (!opened.bus) return common::make_error(manager_unreachable_text);
    auto& bus = *opened.bus;
    if (!is_loaded(bus.unit_status(service_name))) return common::make_error(not_installed_text);
    if (const int r = bus.start_unit(service_name); r != 0)
        return common::make_error(fmt::format("Dienst konnte nicht gestartet werden (Fehler {})", r));
    wait_service_running(bus, system);
    return {};
}

common::Result<void> stop_service(const ServiceControlSystem& system) {
    auto opened = system.open_manager(platform::ManagerAccess::connect);
    if (!opened.bus) return common::make_error(manager_unreachable_text);
    auto& bus = *opened.bus;
    // A service that is not there counts as stopped; its endpoint file is left alone.
    if (!is_loaded(bus.unit_status(service_name))) return {};
    int refused = 0;
    if (!wait_service_stopped(bus, system, &refused))
        return refused != 0 ? common::make_error(stop_timeout_text, platform::os_error_text(refused))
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
    // The restart must not belong to the service: the stop it asks for would end it halfway.
    auto opened = system.open_manager(platform::ManagerAccess::connect);
    if (!opened.bus) return common::make_error(fmt::format("{} (Fehler {})", manager_unreachable_text, opened.error));
    if (const int r = opened.bus->start_detached({common::path_to_utf8(install_path), "--restart-service"}); r != 0)
        return common::make_error(platform::os_error_text(r));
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
