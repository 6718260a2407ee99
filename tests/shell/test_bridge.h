// The test bridge: the window's page served over HTTP on loopback, its calls carried by a
// WebSocket instead of WebKit's message handler, so that a browser driven by tests (chromium
// with playwright-core) sees the page as window "main" sees it: the same assets under the
// same serving rule and policy, the same authority, core commands and application handler.
//
//   auto description = manifest::build_app_context(...);
//   int code = run_test_bridge(std::move(*description), hooks, {.port = 0});
//
// Routes of its own, under "/__bridge/":
//   GET  /__bridge/bridge.js      the page's bridge script, for playwright's addInitScript
//   GET  /__bridge/ws             the WebSocket the script speaks over
//   GET  /__bridge/records        what the application asked of the shell, as a JSON array:
//                                 {"kind":"exit","code":0}, {"kind":"focus","window":"main"},
//                                 {"kind":"tooltip","text":...}, {"kind":"tray",...},
//                                 {"kind":"close","window":"main","prevented":false}
//   POST /__bridge/emit           {"event":..., "payload":...}: an event from the application
//   POST /__bridge/close          window "main" asks to close (the close hook may prevent it)
//   POST /__bridge/tray?item=ID   a tray menu item is chosen
// Each record is also printed to standard output as one JSON line.
//
// A page counts as local when its origin is the bridge's own ("http://127.0.0.1:<port>");
// a page of any other origin (say one mapped to loopback by the browser's resolver) is remote.
#pragma once

#include <optional>
#include <string>

#include "manifest/app_description.h"
#include "shell/shell.h"

namespace nimbra::test_bridge {

struct BridgeOptions {
    unsigned short port = 0;  // 0: the system picks one; "listening on http://127.0.0.1:<port>" tells it
    // Whether a decided end of the application ends the bridge with its code, as the window
    // would; otherwise the end is only recorded and the bridge goes on serving.
    bool end_on_exit = false;
};

// The bridge program's arguments, [--port=N] [--end-on-exit]; none when one cannot be read.
std::optional<BridgeOptions> read_bridge_options(int argc, char** argv);

// A bridge program's main over the embedded assets and `hooks`: its exit code (2 for an
// argument it cannot read, 101 when the application cannot be described, 1 when it cannot serve).
int run_bridge_program(int argc, char** argv, shell::ShellHooks hooks);

// Serves until SIGINT or SIGTERM (code 0, after the exiting hook) or, with `end_on_exit`,
// until the application's end is decided (its code); fails before serving.
common::Result<int> run_test_bridge(manifest::AppDescription description, shell::ShellHooks hooks,
                                    BridgeOptions options);

// The script a page needs to reach the bridge: `window.nimbra` as the window's user script
// gives it, talking to "/__bridge/ws" of the page's own host.
std::string socket_bridge_script();

}  // namespace nimbra::test_bridge
