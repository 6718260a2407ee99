// The driver's service command:
//   nimbra-driver service-action ACTION [--exe PATH] [--pkexec PATH] [--local-session RELAY-URL PYLK-BIN]
//     runs the page's service_action on a controller of its own: a line per event the page
//     would get ("event service-status \"running\""), "control_mode on|off", then
//     "answer \"running\"", or "error: " and the text (exit 1). --exe names the program an
//     elevated run installs and the one pkexec starts (default: the driver itself); --pkexec
//     another pkexec. --local-session first starts the window's own session (its state is
//     printed once the elevated copy runs, "elevated started, local session running", and at
//     the end, "local session running").
#pragma once

#include <string>
#include <vector>

namespace nimbra::driver {

int service_action_command(const std::vector<std::string>& args);

}  // namespace nimbra::driver
