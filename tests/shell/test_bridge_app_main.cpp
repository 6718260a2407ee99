// The test bridge with the application's own command table: the page's calls reach the
// same commands as in window "main", over an application state in local mode whose
// configuration comes from the user's configuration folder (XDG_CONFIG_HOME).
// Usage: nimbra_test_bridge_app [--port=N] [--end-on-exit]
#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <string_view>

#include "app/app_runtime.h"
#include "app/commands.h"
#include "app/runtime.h"
#include "config/config.h"
#include "controller/controller.h"
#include "test_bridge.h"

namespace {

// The relay of a session the page might start: a reserved name that nothing answers.
constexpr std::string_view unreachable_relay = "wss://relay.invalid";

}  // namespace

int main(int argc, char** argv) {
    nimbra::app::StartupPlan plan;
    plan.config = nimbra::config::load_user_config();
    plan.relay_url = std::string(unreachable_relay);
    auto runtime = nimbra::app::make_app_runtime(plan, nimbra::controller::new_controller(plan.relay_url, false));
    auto async_runtime = nimbra::app::Runtime::create();
    if (!async_runtime) {
        std::fprintf(stderr, "%s\n", async_runtime.error().c_str());
        return 101;
    }
    boost::asio::thread_pool blocking(2);
    auto context = nimbra::app::make_command_context(runtime, (*async_runtime)->context().get_executor(),
                                                     blocking.get_executor());

    nimbra::shell::ShellHooks hooks;
    hooks.invoke = nimbra::app::make_invoke_handler(context);
    hooks.setup = [context](nimbra::shell::Shell& shell) { context->app = &shell; };
    int code = nimbra::test_bridge::run_bridge_program(argc, argv, std::move(hooks));
    // The tasks end before the state they use.
    (*async_runtime)->stop();
    blocking.join();
    return code;
}
