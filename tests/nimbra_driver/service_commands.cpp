#include "service_commands.h"

#include "app/relay.h"
#include "app/service_commands.h"
#include "config/config.h"
#include "controller/controller.h"
#include "controller/session.h"
#include "win_service/elevated_relaunch.h"
#include "win_service/service_control.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <mutex>

namespace nimbra::driver {

int service_action_command(const std::vector<std::string>& args) {
    if (args.empty() || (args.size() != 1 && args.size() != 3) || (args.size() == 3 && args[1] != "--exe")) {
        std::cerr << "usage: nimbra-driver service-action ACTION [--exe PATH]\n";
        return 2;
    }
    std::optional<std::filesystem::path> exe;
    if (args.size() == 3) exe = std::filesystem::absolute(args[2]);

    app::ServiceCommandSystem system = app::real_service_command_system();
    system.operation = [exe](std::string_view action, const config::ClientConfig& config) -> common::Result<void> {
        auto control = win_service::real_service_control();
        if (exe) control.own_executable = [exe] { return exe; };
        if (action == "install") return win_service::install_service(config, control);
        if (action == "start") return win_service::start_service(control);
        if (action == "stop") return win_service::stop_service(control);
        return win_service::uninstall_service(control);
    };
    system.relaunch_elevated = [exe](std::string_view option, const std::vector<std::string>& arguments) {
        auto elevation = win_service::real_elevation();
        if (exe) elevation.own_executable = [exe] { return exe; };
        return win_service::relaunch_elevated(option, arguments, elevation);
    };

    config::ClientConfig config = config::load_user_config();
    std::string relay = config.relay_url ? *config.relay_url : app::resolve_relay_url();
    app::ServiceActionTarget target;
    target.controller = controller::new_controller(relay, !config.default_allow_control);
    target.config = std::make_shared<app::ConfigHolder>(config);
    target.control_mode = std::make_shared<std::atomic<bool>>(win_service::service_state() ==
                                                                  win_service::ServiceState::running ||
                                                              win_service::service_state() ==
                                                                  win_service::ServiceState::starting);
    std::mutex out;
    target.emit = [&out](std::string_view event, const nlohmann::json& payload) {
        std::lock_guard lock(out);
        std::cout << "event " << event << " " << payload.dump() << std::endl;
    };

    boost::asio::io_context context;
    boost::asio::thread_pool blocking(1);
    std::optional<common::Result<win_service::ServiceState>> reached;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            auto action = app::service_action(args[0], target, blocking.get_executor(), std::move(system));
            auto result = co_await std::move(action);
            reached.emplace(std::move(result));
        },
        boost::asio::detached);
    context.run();
    auto stop = boost::asio::co_spawn(context, controller::stop_session_final(target.controller), boost::asio::use_future);
    context.restart();
    context.run();
    stop.get();
    blocking.join();
    std::lock_guard lock(out);
    if (!reached || !*reached) {
        std::cout << "error: " << (reached ? reached->error() : std::string("no answer")) << std::endl;
        return 1;
    }
    std::cout << "answer \"" << win_service::service_state_word(**reached) << "\"" << std::endl;
    return 0;
}

}  // namespace nimbra::driver
