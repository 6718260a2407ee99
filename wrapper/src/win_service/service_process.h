// The service process: it does no support work itself. It keeps exactly one worker (the
// same program with "--service-worker") running in the active console session, replaces
// it when it dies or another session takes the console, raises Ctrl+Alt+Del when the worker
// asks, and ends the worker when the service stops.
#pragma once

#include "common/result.h"
#include "platform/console_session.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nimbra::win_service {

// What the dispatcher's handler and the service's main routine share: single words, each
// read and written by one atomic exchange, no locks.
struct ServiceProcessState {
    std::atomic<bool> registered{false};  // the status may be reported
    std::atomic<std::uint32_t> current_state{1};
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> session_changed{false};
    std::atomic<bool> sas_requested{false};
};

// What the service process asks of the machine; tests put fakes in place.
struct ServiceProcessSystem {
    // Registers the control handler; false: the service cannot be controlled and ends.
    std::function<bool()> register_handler;
    std::function<void(std::uint32_t state, std::uint32_t wait_hint_ms)> report_status;
    std::function<std::optional<platform::ConsoleSession>()> console_session;
    std::function<common::Result<std::unique_ptr<platform::ConsoleWorker>>(const platform::ConsoleSession&)>
        spawn_worker;
    std::function<std::optional<std::uint32_t>()> read_sas_policy;
    std::function<common::Result<void>(const std::string& session)> raise_secure_attention;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::filesystem::path ipc_endpoint;
};

// The machine's own: logind's console session, the worker as `worker` (by default our own
// executable with "--service-worker"), the registry's policy and ipc.json of the data folder.
ServiceProcessSystem real_service_process(platform::WorkerStart worker = {std::nullopt, {"--service-worker"}});

// The process-wide state of the service.
ServiceProcessState& service_process_state();

// The controls the accepted-controls word allows: stop, shutdown and session change.
inline constexpr std::uint32_t running_controls = 0x85;

// Stores the state and reports it, unless the handler is not registered yet.
void report_status(ServiceProcessState& state, const ServiceProcessSystem& system, std::uint32_t service_state,
                   std::uint32_t wait_hint_ms);

// Never blocks: it only sets flags (and reports stop pending or the current state).
void service_control_handler(std::uint32_t control, ServiceProcessState& state, const ServiceProcessSystem& system);

// Runs until a stop is requested: the worker supervision loop, then the stop order.
void service_main(ServiceProcessState& state, const ServiceProcessSystem& system);

// The "--service" launch mode: returns once the service has stopped. Fails with
// "StartServiceCtrlDispatcherW fehlgeschlagen (Fehler 1063)" when the service manager did not
// start this process.
common::Result<void> run_service_dispatcher(const ServiceProcessSystem& system);
common::Result<void> run_service_dispatcher();

}  // namespace nimbra::win_service
