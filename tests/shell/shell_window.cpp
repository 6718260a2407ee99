// A test program: the real window with the page, the tray and a small command table of its
// own, so that tests can drive the shell end to end before the application's table exists.
//   get_update_state, get_permissions  fixed answers
//   echo                               answers its arguments at once
//   deferred_echo                      answers its arguments from another thread, later
//   fail                               rejects with "plain failure text"
//   drop                               takes the call and never answers it
//   emit_update_state                  answers null, then emits "update-state"
//   quit                               asks for the end with exit code 0
// SIGINT, SIGTERM and the tray's "quit" end it with 0. With --second-window it also opens the
// same page in a window labelled "other".
#include <glib-unix.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "manifest/app_description.h"
#include "shell/shell.h"

using nimbra::shell::Invocation;
using nimbra::shell::Shell;

namespace {

Shell* running_shell = nullptr;

nlohmann::json update_state(std::string_view phase) {
    return {{"phase", phase},   {"current_version", "0.5.2"}, {"latest_version", nullptr},
            {"notes", nullptr}, {"progress_percent", 0},      {"error", nullptr}};
}

bool invoke(Invocation& call) {
    if (call.name == "get_update_state") {
        call.responder.resolve(update_state("idle"));
    } else if (call.name == "get_permissions") {
        call.responder.resolve({{"platform", "windows"}});
    } else if (call.name == "echo") {
        call.responder.resolve(call.args);
    } else if (call.name == "deferred_echo") {
        std::thread([responder = std::move(call.responder), args = call.args]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            responder.resolve(args);
        }).detach();
    } else if (call.name == "fail") {
        call.responder.reject("plain failure text");
    } else if (call.name == "drop") {
        auto dropped = std::move(call.responder);
    } else if (call.name == "emit_update_state") {
        call.responder.resolve(nullptr);
        running_shell->emit("update-state", update_state("checking"));
    } else if (call.name == "quit") {
        call.responder.resolve(nullptr);
        running_shell->request_exit(0);
    } else {
        return false;
    }
    return true;
}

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
    hooks.invoke = invoke;
    hooks.setup = [](Shell& shell) {
        running_shell = &shell;
        auto tray = shell.create_tray({"main-tray", "Nimbra Support", {{"show", "Anzeigen"}, {"quit", "Beenden"}}, "show"});
        if (!tray) std::fprintf(stderr, "no tray: %s\n", tray.error().c_str());
        for (int sig : {SIGINT, SIGTERM}) {
            g_unix_signal_add(sig, +[](gpointer) -> gboolean {
                running_shell->request_exit(0);
                return G_SOURCE_CONTINUE;
            }, nullptr);
        }
    };
    hooks.tray_item = [](std::string_view item) {
        if (item == "quit") running_shell->request_exit(0);
        if (item == "show") running_shell->show_window("main");
    };
    auto code = nimbra::shell::run_shell(std::move(*description), std::move(hooks));
    if (!code) {
        std::fprintf(stderr, "%s\n", code.error().c_str());
        return 1;
    }
    std::fprintf(stderr, "exiting with %d\n", *code);
    return *code;
}
