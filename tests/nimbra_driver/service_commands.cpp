#include "service_commands.h"
#include "common/path_text.h"

#include "support/run_on.h"

#include "app/relay.h"
#include "app/service_commands.h"
#include "config/config.h"
#include "controller/controller.h"
#include "controller/session.h"
#include "win_service/elevated_relaunch.h"
#include "win_service/service_control.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <mutex>
#include <thread>

namespace nimbra::driver {

namespace {

using test_support::run_on;

bool local_session_runs(const controller::SessionController& c) {
    const auto phase = c.snapshot().phase;
    return phase == controller::SessionPhase::starting_pylk || phase == controller::SessionPhase::connecting ||
           phase == controller::SessionPhase::connected || phase == controller::SessionPhase::reconnecting;
}

}  // namespace

int service_action_command(const std::vector<std::string>& args) {
    auto usage = [] {
        std::cerr << "usage: nimbra-driver service-action ACTION [--exe PATH] [--pkexec PATH]"
                     " [--local-session RELAY-URL PYLK-BIN]\n";
        return 2;
    };
    if (args.empty()) return usage();
    std::optional<std::filesystem::path> exe;
    std::optional<std::filesystem::path> pkexec;
    std::optional<controller::SessionStartOptions> local;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--exe" && i + 1 < args.size())
            exe = std::filesystem::absolute(common::path_from_utf8(args[++i]));
        else if (args[i] == "--pkexec" && i + 1 < args.size()) pkexec = common::path_from_utf8(args[++i]);
        else if (args[i] == "--local-session" && i + 2 < args.size()) {
            local.emplace();
            local->relay_url = args[++i];
            local->pylk_bin = common::path_from_utf8(args[++i]);
        } else return usage();
    }

    std::mutex out;
    auto print = [&out](const std::string& line) {
        std::lock_guard lock(out);
        std::cout << line << std::endl;
    };
    // Set below, before anything runs; the relaunch reports the window's session as it was
    // the moment the elevated copy ran.
    std::optional<controller::SessionController> window;

    app::ServiceCommandSystem system = app::real_service_command_system();
    system.operation = [exe](std::string_view action, const config::ClientConfig& config) -> common::Result<void> {
        auto control = win_service::real_service_control();
        if (exe) control.own_executable = [exe] { return exe; };
        if (action == "install") return win_service::install_service(config, control);
        if (action == "start") return win_service::start_service(control);
        if (action == "stop") return win_service::stop_service(control);
        return win_service::uninstall_service(control);
    };
    system.relaunch_elevated = [exe, pkexec, &window, &print](std::string_view option,
                                                              const std::vector<std::string>& arguments) {
        auto elevation = win_service::real_elevation();
        if (exe) elevation.own_executable = [exe] { return exe; };
        if (pkexec) elevation.pkexec = *pkexec;
        auto started = win_service::relaunch_elevated(option, arguments, elevation);
        if (started && window)
            print(std::string("elevated started, local session ") +
                  (local_session_runs(*window) ? "running" : "not running"));
        return started;
    };

    config::ClientConfig config = config::load_user_config();
    std::string relay = config.relay_url ? *config.relay_url : app::resolve_relay_url();
    app::ServiceActionTarget target;
    target.controller = controller::new_controller(relay, !config.default_allow_control);
    target.config = std::make_shared<app::ConfigHolder>(config);
    target.control_mode =
        std::make_shared<app::ControlMode>(win_service::service_state() == win_service::ServiceState::running ||
                                           win_service::service_state() == win_service::ServiceState::starting);
    target.emit = [&print](std::string_view event, const nlohmann::json& payload) {
        print("event " + std::string(event) + " " + payload.dump());
    };
    if (local) window = target.controller;

    // Two threads, so that a local session's own tasks keep running beside the action.
    boost::asio::io_context context;
    auto work = boost::asio::make_work_guard(context);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&context] { context.run(); });
    auto finish = [&] {
        run_on(context, controller::stop_session_final(target.controller));
        work.reset();
        for (auto& thread : threads) thread.join();
    };
    if (local) {
        auto started = run_on(context, controller::start_session(target.controller, *local));
        if (!started) {
            finish();
            print("error: " + started.error());
            return 1;
        }
    }
    boost::asio::thread_pool blocking(1);
    std::optional<common::Result<win_service::ServiceState>> reached;
    try {
        reached.emplace(
            run_on(context, app::service_action(args[0], target, blocking.get_executor(), std::move(system))));
    } catch (const std::exception&) {}
    if (reached && *reached) print(std::string("control_mode ") + (target.control_mode->load() ? "on" : "off"));
    if (local)
        print(std::string("local session ") + (local_session_runs(target.controller) ? "running" : "not running"));
    finish();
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
