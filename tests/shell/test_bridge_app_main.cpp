// The test bridge with the application's own command table: the page's calls reach the
// same commands as in window "main", over an application state in local mode whose
// configuration comes from the user's configuration folder (XDG_CONFIG_HOME), loaded again
// when control mode ends. The window's own session state reaches the page as "session-state"
// and the tooltip, as in the window.
// Usage: nimbra_test_bridge_app [--port=N] [--end-on-exit] [--relay=URL] [--pylk=PATH]
//                               [--poll-service]
//   --relay         the relay of a session the page starts without naming one (by default a
//                   reserved name that nothing answers)
//   --pylk          the streaming server that sessions start (by default none)
//   --poll-service  the service's state decides the mode at start, and the window's service
//                   poller runs: the service starting or running switches to control mode
//                   (the page's commands go to its worker), its end back to local mode
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_handle.h"
#include "app/app_runtime.h"
#include "app/commands.h"
#include "app/runtime.h"
#include "app/state_push.h"
#include "app/window_app.h"
#include "async/task.h"
#include "config/config.h"
#include "controller/controller.h"
#include "controller/session.h"
#include "test_bridge.h"
#include "win_service/service_state.h"

namespace {

constexpr std::string_view unreachable_relay = "wss://relay.invalid";

// Takes `--name=value` out of the arguments; the rest stay for the bridge.
std::optional<std::string> take_option(std::vector<char*>& args, std::string_view name) {
    std::optional<std::string> value;
    for (auto it = args.begin() + 1; it != args.end();) {
        std::string_view arg = *it;
        if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
            value = std::string(arg.substr(name.size() + 1));
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    return value;
}

bool take_flag(std::vector<char*>& args, std::string_view name) {
    auto it = std::find(args.begin() + 1, args.end(), name);
    if (it == args.end()) return false;
    args.erase(it);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    const auto relay = take_option(args, "--relay");
    const auto pylk = take_option(args, "--pylk");
    const bool poll_service = take_flag(args, "--poll-service");

    // What a start in local mode takes; also what the window returns to when the service ends.
    auto local_settings = [relay] {
        nimbra::app::StartupPlan local;
        local.config = nimbra::config::load_user_config();
        local.relay_url = relay.value_or(std::string(unreachable_relay));
        local.auto_accept = local.config.auto_accept;
        local.audio_enabled = local.config.audio_enabled;
        return local;
    };
    nimbra::app::StartupPlan plan = local_settings();
    if (poll_service) {
        plan.service_state = nimbra::win_service::service_state();
        plan.control_mode = plan.service_state == nimbra::win_service::ServiceState::starting ||
                            plan.service_state == nimbra::win_service::ServiceState::running;
    }
    auto runtime = nimbra::app::make_app_runtime(plan, nimbra::controller::new_controller(plan.relay_url, false));
    auto async_runtime = nimbra::app::Runtime::create();
    if (!async_runtime) {
        std::fprintf(stderr, "%s\n", async_runtime.error().c_str());
        return 101;
    }
    boost::asio::thread_pool blocking(2);
    nimbra::app::CommandServices services;
    if (pylk) services.install_pylk_binary = [path = std::filesystem::path(*pylk)] { return std::optional(path); };
    services.local_settings = local_settings;
    auto context = nimbra::app::make_command_context(runtime, (*async_runtime)->context().get_executor(),
                                                     blocking.get_executor(), std::move(services));

    nimbra::app::AppHandle app;
    std::vector<nimbra::async::TaskHandle> tasks;
    // The tasks and a session the page started end while the bridge still exists (its end
    // passes the exiting hook, on the bridge's thread); the handle lets go of it last.
    auto finish = [&] {
        for (const auto& task : tasks) task.abort();
        auto join_all = [](std::vector<nimbra::async::TaskHandle> ending) -> boost::asio::awaitable<void> {
            for (const auto& task : ending) {
                auto joined = task.join();
                co_await std::move(joined);
            }
        };
        boost::asio::co_spawn((*async_runtime)->context(), join_all(std::exchange(tasks, {})), boost::asio::use_future)
            .get();
        auto stopped = nimbra::controller::block_on_stop_session(runtime.controller, (*async_runtime)->context());
        if (!stopped) std::fprintf(stderr, "the session could not be stopped: %s\n", stopped.error().c_str());
        app.detach();
    };
    nimbra::shell::ShellHooks hooks;
    hooks.invoke = nimbra::app::make_invoke_handler(context);
    hooks.setup = [&](nimbra::shell::Shell& shell) {
        app.attach(shell);
        context->app = &app;
        auto executor = (*async_runtime)->context().get_executor();
        tasks.push_back(nimbra::async::TaskHandle::spawn(
            executor,
            nimbra::app::push_session_state(app, runtime.controller.subscribe_snapshots(), runtime.control_mode)));
        if (poll_service)
            tasks.push_back(nimbra::async::TaskHandle::spawn(
                executor, nimbra::app::poll_service_for_window(
                              &app, runtime, plan.service_state, [] { return nimbra::win_service::service_state(); },
                              local_settings)));
    };
    hooks.exiting = [&](int) { finish(); };
    int code = nimbra::test_bridge::run_bridge_program(static_cast<int>(args.size()), args.data(), std::move(hooks));

    finish();  // when the bridge never served, or an exit request of the page left it serving
    (*async_runtime)->stop();
    blocking.join();
    return code;
}
