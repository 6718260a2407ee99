// The page's two service commands: the service's state, and installing, starting,
// stopping or removing it. Elevated, the window calls the service operations itself;
// otherwise an elevated copy of the program runs the matching one-shot mode and the
// window watches the service until it reaches the action's state. Afterwards the window
// steers the service's worker (control mode) exactly when the service is starting or
// running.
#pragma once

#include "app/app_runtime.h"
#include "common/result.h"
#include "config/config.h"
#include "win_service/service_state.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::app {

// What the service commands ask of the machine; tests record and script it.
struct ServiceCommandSystem {
    std::function<win_service::ServiceState()> service_state;
    std::function<bool()> is_elevated;
    // The service operation of an action (elevated only; blocks for seconds). "install"
    // gets the configuration the service will run with.
    std::function<common::Result<void>(std::string_view action, const config::ClientConfig& config)> operation;
    // Starts this program elevated with a one-shot option; returns once it runs (blocks
    // while the user is asked).
    std::function<common::Result<void>(std::string_view option, const std::vector<std::string>& args)>
        relaunch_elevated;
    // The unpacked streaming server, for starting the window's session again.
    std::function<std::optional<std::filesystem::path>()> install_pylk_binary;
    std::chrono::milliseconds poll_interval{250};
    int poll_reads = 48;
};

// The service manager, the process's rights, the operations of this machine and pkexec.
ServiceCommandSystem real_service_command_system();

// What service_action works on: the window's controller, settings and mode.
struct ServiceActionTarget {
    controller::SessionController controller;
    std::shared_ptr<ConfigHolder> config;
    ControlModeFlag control_mode;
    // Run when the action switches control mode off (none: nothing more happens).
    std::function<boost::asio::awaitable<void>()> control_mode_ended;
    // The page's events ("service-status", "session-state"); a failure is ignored.
    std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
};

// Starts the session again that an attempt to hand it over has stopped, with the relay
// and settings it ran with (file transfers "upload,download"); a failed start logs itself.
boost::asio::awaitable<void> restart_stopped_session(
    controller::SessionController controller, controller::SessionSnapshot before,
    std::function<std::optional<std::filesystem::path>()> install_pylk_binary);

// The state the action reached, or the operation's or the relaunch's own text. An elevated
// operation that fails starts the window's session again as it ran before; without the
// rights the session is handed over only once the elevated copy is running.
boost::asio::awaitable<common::Result<win_service::ServiceState>> service_action(std::string action,
                                                                                 ServiceActionTarget target,
                                                                                 boost::asio::any_io_executor blocking,
                                                                                 ServiceCommandSystem system);

}  // namespace nimbra::app
