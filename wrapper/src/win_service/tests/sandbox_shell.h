// Shell commands for the tests that run inside tests/support/service-sandbox.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <utility>

namespace nimbra::win_service::sandbox {

// The command's standard output (its error output joined in) and exit status.
inline std::pair<std::string, int> run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(("LC_ALL=C.UTF-8 " + command + " 2>&1").c_str(), "r");
    if (!pipe) return {"popen failed", -1};
    std::array<char, 4096> chunk{};
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
    const int status = ::pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// One property of NimbraSupport.service as systemctl shows it, with its line feed.
inline std::string unit_property(const std::string& property) {
    return run("systemctl show -p " + property + " --value NimbraSupport.service").first;
}

}  // namespace nimbra::win_service::sandbox
