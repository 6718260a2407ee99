// Installing, starting, stopping, restarting and removing the support client's service
// from outside it, and restarting it after a self-update swapped its executable in (the
// swap itself is the updater's replace_service_binary). Every operation
// blocks (the waits poll the manager for up to 10 or 12 s) and must not run on an async
// runtime's worker threads. On Linux the service is the systemd unit NimbraSupport.service,
// on Windows the service NimbraSupport of the service control manager.
#pragma once

#include "common/result.h"
#include "config/config.h"
#include "platform/machine_settings.h"
#include "platform/service_manager.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::win_service {

inline constexpr std::string_view service_display_name = "Nimbra Remote Support";
inline constexpr std::string_view service_description =
    "Ermöglicht unbeaufsichtigten Remote-Support inkl. UAC-Dialogen und Anmeldebildschirm.";

// The policy value that lets the service raise Ctrl+Alt+Del (1 or 3).
inline constexpr std::string_view sas_policy_key =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr std::string_view sas_policy_value = "SoftwareSASGeneration";

// What the operations ask of the machine; tests put a recording manager, a clock of
// their own or other folders in place.
struct ServiceControlSystem {
    std::function<platform::OpenedServiceManager(platform::ManagerAccess)> open_manager;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::optional<std::filesystem::path>()> own_executable;
    std::function<common::Result<void>(const config::ClientConfig&)> save_config;
    // The machine's Ctrl+Alt+Del policy value (SoftwareSASGeneration): read and set.
    std::function<platform::MachineValue()> read_sas_policy;
    std::function<common::Result<void>(std::uint32_t)> write_sas_policy;
};
// The real manager, clock, executable and machine settings.
ServiceControlSystem real_service_control();

// The machine's programs folder (platform::programs_folder: on Windows the known folder, not the
// installer's "ProgramFiles") + "Nimbra Support/Nimbra-Support.exe".
std::filesystem::path service_install_path();
// The previous executable during a swap: "Nimbra-Support.exe.old" beside it.
std::filesystem::path previous_executable_path(const std::filesystem::path& install_path);

// What the manager keeps about the service: `install_path` with "--service", started at
// boot, restarted 5 s, 15 s and 30 s after a crash, the count forgotten after a day.
platform::ServiceDefinition service_definition(const std::filesystem::path& install_path);

common::Result<void> install_service(const config::ClientConfig& config, const ServiceControlSystem& system);
common::Result<void> uninstall_service(const ServiceControlSystem& system);
common::Result<void> start_service(const ServiceControlSystem& system);
common::Result<void> stop_service(const ServiceControlSystem& system);
common::Result<void> restart_service(const ServiceControlSystem& system);

// The same on the real machine: what the launch modes and the service commands call.
common::Result<void> install_service(const config::ClientConfig& config);
common::Result<void> uninstall_service();
common::Result<void> start_service();
common::Result<void> stop_service();
common::Result<void> restart_service();

// Starts "<install_path> --restart-service" on its own, outside the service (on Linux a
// transient unit outside its control group, on Windows out of its worker's job), so that it
// outlives the service's stop. The service's update
// swaps the executable in first (updater::replace_service_binary), then calls this.
common::Result<void> start_service_restart(const std::filesystem::path& install_path,
                                           const ServiceControlSystem& system);
common::Result<void> start_service_restart(const std::filesystem::path& install_path);

// Asks the manager to stop the unit and polls its state every 200 ms for up to 12 s.
// True once it is stopped (or gone); 0 or the code of the refused stop request in `refused`.
bool wait_service_stopped(platform::ServiceManagerBus& bus, const ServiceControlSystem& system, int* refused = nullptr);

}  // namespace nimbra::win_service
