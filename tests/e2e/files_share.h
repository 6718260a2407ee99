// A real pylk sharing a temporary folder, and curl to talk to it.
#pragma once

#include "e2e/pylk_server.h"
#include "support/build_file.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace files_e2e {

inline const std::string password = "correct-horse";

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A shell command with a generous deadline: archives of several GiB take a while on a
// loaded machine.
inline e2e::CommandResult shell(const std::string& command) {
    test_support::Process p({"/bin/sh", {"-c", "exec 2>&1 </dev/null; " + command}, {}});
    e2e::CommandResult r;
    r.code = p.wait_exit(std::chrono::minutes(10)).value_or(-1);
    r.output = p.stdout_text();
    return r;
}

// A pylk sharing `root`, signed in with a known password.
struct Share {
    e2e::Started s;
    explicit Share(const std::filesystem::path& root, std::vector<std::string> args = {}, e2e::Env env = {},
                   const std::string& prefix = {}) {
        args.insert(args.begin(), "--files-root=" + root.string());
        env["PYLK_PASSWORD"] = password;
        if (prefix.empty()) {
            s = e2e::start_pylk(args, env);
        } else {
            // Started through a wrapper (setpriv, env): the wrapper execs pylk.
            s.xvfb = e2e::display_for(env);
            args.push_back("--port=0");
            env.emplace("PYLK_LOG_STYLE", "never");
            std::vector<std::string> all{"-c", prefix + " \"$@\"", "sh", PYLK_BINARY};
            all.insert(all.end(), args.begin(), args.end());
            s.process = std::make_unique<test_support::Process>(test_support::Process::Spec{"/bin/sh", all, env});
            s.port = test_support::listening_port(*s.process);
        }
        EXPECT_NE(s.port, 0) << s.process->stderr_text();
    }
    std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(s.port) + target; }
    // curl with the password; the output is the body (or what -w/-o make of it).
    e2e::CommandResult curl(const std::string& options) const {
        return shell("LC_ALL=C.UTF-8 curl -sS -H " + quote("Authorization: Bearer " + password) + " " + options);
    }
    std::string log() const { return s.process->stderr_text(); }
};

// Status line and body in one text: "404 {...}".
inline std::string status_and_body(const Share& share, const std::string& options) {
    auto r = share.curl("-w ' %{http_code}' " + options);
    auto space = r.output.rfind(' ');
    return r.output.substr(space + 1) + " " + r.output.substr(0, space);
}

}  // namespace files_e2e
