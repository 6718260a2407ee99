// Starting the real pylk binary for end-to-end tests.
#pragma once

#include "support/process.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Started {
    std::unique_ptr<test_support::Process> process;
    unsigned short port = 0;
};

// Starts pylk on a free port (unless the arguments name one). The password
// variables are cleared unless `env` sets them; logs come without colours.
inline Started start_pylk(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                          bool pick_port = true) {
    Started s;
    if (pick_port) {
        s.port = test_support::free_port();
        args.push_back("--port=" + std::to_string(s.port));
    }
    env.emplace("PYLK_LOG_STYLE", "never");
    env.emplace("PYLK_PASSWORD", std::nullopt);
    env.emplace("PYLK_BASIC_AUTH_PASSWORD", std::nullopt);
    s.process = std::make_unique<test_support::Process>(test_support::Process::Spec{PYLK_BINARY, args, env});
    return s;
}

// Runs a shell command (standard input empty); its exit code and everything it printed.
struct CommandResult {
    int code = -1;
    std::string output;
};

inline CommandResult run_shell(const std::string& command) {
    test_support::Process p({"/bin/sh", {"-c", "exec 2>&1 </dev/null; " + command}, {}});
    CommandResult r;
    r.code = p.wait_exit(std::chrono::seconds(60)).value_or(-1);
    r.output = p.stdout_text();
    return r;
}

}  // namespace e2e
