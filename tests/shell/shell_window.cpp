// A test program: the real window with the page, the tray and the stand-in command table
// (stand_in_commands.h), so that tests can drive the shell end to end before the
// application's table exists.
// SIGINT, SIGTERM and the tray's "quit" end it with 0. With --second-window it also opens the
// same page in a window labelled "other". Calls still under way at the end answer before it
// exits, after the shell has gone, as the application's tasks may.
#include <glib-unix.h>

#include <cstdio>
#include <cstring>

#include "manifest/app_description.h"
#include "shell/shell.h"
#include "stand_in_commands.h"

using nimbra::shell::Shell;

namespace {

Shell* running_shell = nullptr;

}  // namespace

int main(int argc, char** argv) {
    auto description = nimbra::manifest::build_app_context(
        std::make_unique<nimbra::manifest::AssetTable>(nimbra::manifest::embedded_assets()));
    if (!description) {
        std::fprintf(stderr, "%s\n", description.error().c_str());
        return 101;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--second-window") != 0) continue;
        auto other = description->settings.windows.front();
        other.label = "other";
        other.title = "Nimbra Support (other)";
        other.center = false;
        description->settings.windows.push_back(other);
    }
    nimbra::shell::ShellHooks hooks;
    hooks.invoke = [](nimbra::shell::Invocation& call) {
        return nimbra::test_shell::invoke_stand_in(call, *running_shell);
    };
    hooks.setup = [](Shell& shell) {
        running_shell = &shell;
        nimbra::test_shell::create_stand_in_tray(shell);
        for (int sig : {SIGINT, SIGTERM}) {
            g_unix_signal_add(
                sig,
                +[](gpointer) -> gboolean {
                    running_shell->request_exit(0);
                    return G_SOURCE_CONTINUE;
                },
                nullptr);
        }
    };
    hooks.tray_item = [](std::string_view item) {
        nimbra::test_shell::choose_stand_in_tray_item(*running_shell, item);
    };
    auto code = nimbra::shell::run_shell(std::move(*description), std::move(hooks));
    running_shell = nullptr;
    int late = nimbra::test_shell::wait_for_slow_calls();
    if (late > 0) std::fprintf(stderr, "%d slow call(s) answered\n", late);
    if (!code) {
        std::fprintf(stderr, "%s\n", code.error().c_str());
        return 1;
    }
    std::fprintf(stderr, "exiting with %d\n", *code);
    return *code;
}
