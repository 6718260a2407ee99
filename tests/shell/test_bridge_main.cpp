// The test bridge with the stand-in command table (stand_in_commands.h).
// Usage: nimbra_test_bridge_stand_in [--port=N] [--end-on-exit]
//   N = 0, the default, lets the system pick; --end-on-exit ends the bridge with the code of
//   the application's decided end instead of only recording it.
#include <string_view>

#include "stand_in_commands.h"
#include "test_bridge.h"

using nimbra::shell::Shell;

namespace {

Shell* running_shell = nullptr;

}  // namespace

int main(int argc, char** argv) {
    nimbra::shell::ShellHooks hooks;
    hooks.invoke = [](nimbra::shell::Invocation& call) {
        return nimbra::test_shell::invoke_stand_in(call, *running_shell);
    };
    hooks.setup = [](Shell& shell) {
        running_shell = &shell;
        nimbra::test_shell::create_stand_in_tray(shell);
    };
    hooks.tray_item = [](std::string_view item) {
        nimbra::test_shell::choose_stand_in_tray_item(*running_shell, item);
    };
    return nimbra::test_bridge::run_bridge_program(argc, argv, std::move(hooks));
}
