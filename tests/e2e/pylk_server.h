// Starting the real pylk binary (or the recording build, whose desktop services
// write down what viewers send) on a free loopback port for end-to-end tests.
#pragma once

#include "support/build_file.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/ws_client.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// pylk streams a display from the start: each server gets a small private Xvfb
// unless the test names a DISPLAY itself.
using Env = std::map<std::string, std::optional<std::string>>;
inline std::unique_ptr<test_support::Xvfb> display_for(Env& env) {
    if (env.contains("DISPLAY")) return nullptr;
    auto xvfb = std::make_unique<test_support::Xvfb>(640, 480);
    env["DISPLAY"] = xvfb->display();
    return xvfb;
}

struct Started {
    std::unique_ptr<test_support::Xvfb> xvfb;  // outlives the process
    std::unique_ptr<test_support::Process> process;
    unsigned short port = 0;
};

// Starts pylk on a port the system picks (unless the arguments name one) and waits for
// its listening line to learn it; `port` stays 0 when start-up fails. The password
// variables are cleared unless `env` sets them; logs come without colours.
inline Started start_pylk(std::vector<std::string> args, Env env = {}, bool pick_port = true) {
    Started s;
    s.xvfb = display_for(env);
    if (pick_port) args.push_back("--port=0");
    env.emplace("PYLK_LOG_STYLE", "never");
    env.emplace("PYLK_PASSWORD", std::nullopt);
    env.emplace("PYLK_BASIC_AUTH_PASSWORD", std::nullopt);
    s.process = std::make_unique<test_support::Process>(test_support::Process::Spec{PYLK_BINARY, args, env});
    if (pick_port) s.port = test_support::listening_port(*s.process);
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

inline const std::string password = "correct-horse";

class PylkServer {
public:
    explicit PylkServer(std::vector<std::string> args, const std::string& program = PYLK_RECORDING_BINARY) {
        static std::atomic<int> counter{0};
        events_path_ = std::filesystem::temp_directory_path() /
                       ("pylk-events-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".txt");
        std::filesystem::remove(events_path_);
        args.push_back("--port=0");
        Env env{{"PYLK_LOG_STYLE", "never"},
                {"PYLK_PASSWORD", password},
                {"PYLK_BASIC_AUTH_PASSWORD", std::nullopt},
                {"PYLK_TEST_EVENTS", events_path_.string()}};
        xvfb_ = display_for(env);
        process = std::make_unique<test_support::Process>(test_support::Process::Spec{program, args, env});
        port = test_support::listening_port(*process);
        healthy = port != 0 && test_support::wait_healthy(port);
        EXPECT_TRUE(healthy) << process->stderr_text();
    }
    ~PylkServer() {
        process.reset();
        std::filesystem::remove(events_path_);
    }

    static test_support::Headers auth() { return {{"Authorization", "Bearer " + password}}; }

    std::unique_ptr<test_support::WsClient> connect(const std::string& target = "/ws") {
        return std::make_unique<test_support::WsClient>(port, target, auth());
    }
    test_support::HttpReply get(const std::string& target) {
        return test_support::http_request(port, "GET", target, auth());
    }

    // The recorded lines of one service ("input ..." or "mic ...", as the first word of
    // `last` says) from where the last call for it stopped up to and including `last`
    // (the test's sentinel); all of them so far when it does not come in time.
    std::vector<std::string> lines_until(const std::string& last,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const std::string service = last.substr(0, last.find(' ') + 1);
        std::size_t& consumed = consumed_[service];
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::vector<std::string> all;
            for (auto& line : recorded())
                if (line.rfind(service, 0) == 0) all.push_back(std::move(line));
            for (std::size_t i = consumed; i < all.size(); ++i) {
                if (all[i] != last) continue;
                std::vector<std::string> out(all.begin() + consumed, all.begin() + i + 1);
                consumed = i + 1;
                return out;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return {all.begin() + std::min(consumed, all.size()), all.end()};
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::unique_ptr<test_support::Process> process;
    unsigned short port = 0;
    bool healthy = false;

private:
    std::vector<std::string> recorded() const {
        std::vector<std::string> lines;
        std::ifstream in(events_path_);
        std::string line;
        // Only whole lines: a line being written has no newline yet.
        while (std::getline(in, line) && !in.eof()) lines.push_back(line);
        return lines;
    }

    std::unique_ptr<test_support::Xvfb> xvfb_;
    std::filesystem::path events_path_;
    std::map<std::string, std::size_t> consumed_;
};

}  // namespace e2e
