// The service side of the service manager: the dispatcher that owns the main thread while
// the service runs, and the status the service reports to the manager.
#pragma once

#include <cstdint>
#include <functional>

namespace nimbra::platform {

// The error code the dispatcher answers when the process was not started by the service
// manager (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT).
inline constexpr int not_started_by_service_manager = 1063;

// Control codes that reach the handler.
inline constexpr std::uint32_t control_stop = 1;
inline constexpr std::uint32_t control_interrogate = 4;
inline constexpr std::uint32_t control_shutdown = 5;
inline constexpr std::uint32_t control_session_change = 14;

// Service states as reported.
inline constexpr std::uint32_t state_stopped = 1;
inline constexpr std::uint32_t state_start_pending = 2;
inline constexpr std::uint32_t state_stop_pending = 3;
inline constexpr std::uint32_t state_running = 4;

// Runs `service_main` on a thread of its own and calls `handler` on this thread with every
// control until `service_main` has returned. On Linux: started as a systemd unit
// (NOTIFY_SOCKET and INVOCATION_ID set), SIGTERM is the stop control, SIGUSR1 the user
// control `user_control` and a change of logind's seats the session change. 0 once the
// service has stopped, else the error code (not_started_by_service_manager, or an errno).
int run_control_dispatcher(const std::function<void()>& service_main, const std::function<void(std::uint32_t)>& handler,
                           std::uint32_t user_control);

// Whether the dispatcher runs, so that the service may report its status.
bool control_dispatcher_running();

// Tells the manager the service's state; `wait_hint_ms` is how long the pending state may
// last before the manager gives up.
void report_service_status(std::uint32_t state, std::uint32_t wait_hint_ms);

}  // namespace nimbra::platform
