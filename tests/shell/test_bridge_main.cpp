// The test bridge with the stand-in command table (stand_in_commands.h), until a test
// program links the application's own.
// Usage: nimbra_test_bridge_stand_in [--port=N] [--end-on-exit]
//   N = 0, the default, lets the system pick; --end-on-exit ends the bridge with the code of
//   the application's decided end instead of only recording it.
#include <charconv>
#include <cstdio>
#include <string_view>

#include "manifest/app_description.h"
#include "stand_in_commands.h"
#include "test_bridge.h"

using nimbra::shell::Shell;

namespace {

Shell* running_shell = nullptr;

}  // namespace

int main(int argc, char** argv) {
    nimbra::test_bridge::BridgeOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--end-on-exit") {
            options.end_on_exit = true;
            continue;
        }
        if (arg.starts_with("--port=")) {
            auto digits = arg.substr(7);
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), options.port);
            if (ec == std::errc() && end == digits.data() + digits.size()) continue;
        }
        std::fprintf(stderr, "usage: %s [--port=N] [--end-on-exit]\n", argv[0]);
        return 2;
    }
    auto description = nimbra::manifest::build_app_context(
        std::make_unique<nimbra::manifest::AssetTable>(nimbra::manifest::embedded_assets()));
    if (!description) {
        std::fprintf(stderr, "%s\n", description.error().c_str());
        return 101;
    }
    nimbra::shell::ShellHooks hooks;
    hooks.invoke = [](nimbra::shell::Invocation& call) { return nimbra::test_shell::invoke_stand_in(call, *running_shell); };
    hooks.setup = [](Shell& shell) {
        running_shell = &shell;
        nimbra::test_shell::create_stand_in_tray(shell);
    };
    hooks.tray_item = [](std::string_view item) { nimbra::test_shell::choose_stand_in_tray_item(*running_shell, item); };
    auto code = nimbra::test_bridge::run_test_bridge(std::move(*description), std::move(hooks), options);
    if (!code) {
        std::fprintf(stderr, "%s: %s\n", code.error().c_str(), code.cause().c_str());
        return 1;
    }
    return *code;
}
