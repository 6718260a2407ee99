// The tasks that keep the page's view of the session current: the window's own state on
// every change in local mode, the service's state and the worker's session once a period
// (a second in the window) in control mode, and the first session a local window starts.
#pragma once

#include "app/control_mode.h"
#include "controller/controller.h"
#include "controller/session.h"
#include "shell/shell.h"
#include "win_service/service_state.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nimbra::app {

inline constexpr std::string_view session_state_event = "session-state";
inline constexpr std::string_view service_status_event = "service-status";
inline constexpr std::string_view main_window = "main";

// Whether a snapshot asks the user something the window must show: a pending request
// whose id was not seen at the previous look. Keeps the id for the next look.
class RequestWatch {
public:
    bool new_request(const controller::SessionSnapshot& snapshot);

private:
    std::optional<std::string> last_request_id_;
};

// Emits "session-state" with the snapshot and sets the tray's tooltip from it.
void show_session_state(shell::Shell& app, const controller::SessionSnapshot& snapshot);

// Runs until the controller's state watch closes; pushes nothing while `control_mode` is set.
// Takes the next change only once the main thread has passed the previous event (through
// `app.post`), so a burst of changes gives a few events, the last with the final state.
boost::asio::awaitable<void> push_session_state(shell::Shell& app, controller::SnapshotReceiver states,
                                                ControlModeFlag control_mode);

struct ServicePollSources {
    std::function<win_service::ServiceState()> service_state = [] { return win_service::service_state(); };
    std::chrono::steady_clock::duration period = std::chrono::seconds(1);
    // After each pass: the service's state and whether the worker answered in it (a window
    // that follows a service update looks at the worker's log there).
    std::function<boost::asio::awaitable<void>(win_service::ServiceState, bool worker_answered)> after_pass;
    // When the service's end switches control mode off, before the window's own state is
    // shown: the window takes back its own settings.
    std::function<boost::asio::awaitable<void>()> control_mode_ended;
};

// Runs until the process ends (or its executor stops).
boost::asio::awaitable<void> poll_service_status(shell::Shell& app, ControlModeFlag control_mode,
                                                 controller::SessionController controller,
                                                 win_service::ServiceState initial, ServicePollSources sources = {});

// One start with `options` (its pylk_bin filled from `install_pylk_binary`); a failure is
// only logged.
boost::asio::awaitable<void> start_initial_session(
    controller::SessionController controller, controller::SessionStartOptions options,
    std::function<std::optional<std::filesystem::path>()> install_pylk_binary);

}  // namespace nimbra::app
