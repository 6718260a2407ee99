// The driver's commands for swapping an update in, with faults on request:
//   nimbra-driver apply EXECUTABLE PACKAGE TEMP-DIR RELAY-URL DEVICE-ID [--read-only]
//                 [--hold-after-staging] [--fault RULE]...
//     swaps PACKAGE (a folder with both programs, or one program) in as if EXECUTABLE were
//     the running program and starts the new version; prints "ok" or the message (exit 1).
//     With --hold-after-staging only the new files are staged, "staged" goes to standard
//     error and the process waits to be killed.
//     RULE as FaultySwapFiles::add_rule reads it ("kill-after:aside:pylk.exe.old", ...).
//   nimbra-driver cleanup EXECUTABLE [--temp-root DIR]
//     the clean-up of a start of EXECUTABLE
#pragma once

#include <string>
#include <vector>

namespace nimbra::driver {

int apply_command(const std::vector<std::string>& args);
int cleanup_command(const std::vector<std::string>& args);

}  // namespace nimbra::driver
