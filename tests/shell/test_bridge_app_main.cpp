// The test bridge with the application's own command table: the page's calls reach the
// same commands as in window "main", over an application state in local mode whose
// configuration comes from the user's configuration folder (XDG_CONFIG_HOME). The window's
// own session state reaches the page as "session-state" and the tooltip, as in the window.
// Usage: nimbra_test_bridge_app [--port=N] [--end-on-exit] [--relay=URL] [--pylk=PATH]
//   --relay   the relay of a session the page starts without naming one (by default a
//             reserved name that nothing answers)
//   --pylk    the streaming server that sessions start (by default none)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "app/app_runtime.h"
#include "app/commands.h"
#include "app/runtime.h"
#include "app/state_push.h"
#include "async/task.h"
#include "config/config.h"
#include "controller/controller.h"
#include "controller/session.h"
#include "test_bridge.h"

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

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    const auto relay = take_option(args, "--relay");
    const auto pylk = take_option(args, "--pylk");

    nimbra::app::StartupPlan plan;
    plan.config = nimbra::config::load_user_config();
    plan.relay_url = relay.value_or(std::string(unreachable_relay));
    auto runtime = nimbra::app::make_app_runtime(plan, nimbra::controller::new_controller(plan.relay_url, false));
    auto async_runtime = nimbra::app::Runtime::create();
    if (!async_runtime) {
        std::fprintf(stderr, "%s\n", async_runtime.error().c_str());
        return 101;
    }
    boost::asio::thread_pool blocking(2);
    nimbra::app::CommandServices services;
    if (pylk) services.install_pylk_binary = [path = std::filesystem::path(*pylk)] { return std::optional(path); };
    auto context = nimbra::app::make_command_context(runtime, (*async_runtime)->context().get_executor(),
                                                     blocking.get_executor(), std::move(services));

    nimbra::app::AppHandle app;
    nimbra::async::TaskHandle pushing;
    nimbra::shell::ShellHooks hooks;
    hooks.invoke = nimbra::app::make_invoke_handler(context);
    hooks.setup = [&](nimbra::shell::Shell& shell) {
        app.attach(shell);
        context->app = &app;
        pushing = nimbra::async::TaskHandle::spawn(
            (*async_runtime)->context().get_executor(),
            nimbra::app::push_session_state(app, runtime.controller.subscribe_snapshots(), runtime.control_mode));
    };
    int code = nimbra::test_bridge::run_bridge_program(static_cast<int>(args.size()), args.data(), std::move(hooks));

    // The pushing task and a session the page started end before the state they use.
    if (pushing) {
        pushing.abort();
        auto join = [](nimbra::async::TaskHandle task) -> boost::asio::awaitable<void> {
            auto joined = task.join();
            co_await std::move(joined);
        };
        boost::asio::co_spawn((*async_runtime)->context(), join(pushing), boost::asio::use_future).get();
    }
    auto stopped = nimbra::controller::block_on_stop_session(runtime.controller, (*async_runtime)->context());
    if (!stopped) std::fprintf(stderr, "the session could not be stopped: %s\n", stopped.error().c_str());
    app.detach();
    (*async_runtime)->stop();
    blocking.join();
    return code;
}
