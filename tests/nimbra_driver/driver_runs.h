// Running the driver from a test as a user runs it: one command to its end, or a long one
// watched through its output.
#pragma once

#include "support/build_file.h"
#include "support/process.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::driver_test {

struct DriverRun {
    int code = -1;
    std::string out, err;
};

// `args` with these environment changes, to the end (at most a minute); the output with
// Windows' CR LF line ends read as LF.
inline DriverRun run_driver(const std::vector<std::string>& args,
                            std::map<std::string, std::optional<std::string>> env = {}) {
    test_support::Process p({NIMBRA_DRIVER, args, std::move(env)});
    DriverRun run;
    run.code = p.wait_exit(std::chrono::seconds(60)).value_or(-1);
    run.out = p.stdout_text();
    run.out.erase(std::remove(run.out.begin(), run.out.end(), '\r'), run.out.end());
    run.err = p.stderr_text();
    return run;
}

// The output once it holds `needle`, or all of it after a minute without.
inline std::string wait_stdout(test_support::Process& p, const std::string& needle) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until;) {
        auto text = p.stdout_text();
        if (text.find(needle) != std::string::npos) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return p.stdout_text();
}

inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace nimbra::driver_test
