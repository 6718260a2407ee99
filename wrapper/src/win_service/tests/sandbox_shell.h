// Shell commands for the tests that run inside tests/support/service-sandbox.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace nimbra::win_service::sandbox {

// What an install writes, in the sandbox's own folders.
inline const std::filesystem::path unit_file = "/etc/systemd/system/NimbraSupport.service";
inline const std::filesystem::path install_path = "/opt/Nimbra Support/Nimbra-Support.exe";
inline const std::filesystem::path registry_file = "/etc/nimbra-support/registry.json";
inline const std::filesystem::path data_dir = "/var/lib/nimbra-support";

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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

// A polkit rule answering `result` ("YES", "NO") when user nobody asks to run a program
// through pkexec; polkitd reloads it shortly after.
inline const std::filesystem::path exec_rule_file = "/etc/polkit-1/rules.d/50-nimbra-test.rules";
inline void write_exec_rule(const std::string& result) {
    std::ofstream(exec_rule_file)
        << "polkit.addRule(function(action, subject) {\n"
           "  if (action.id == \"org.freedesktop.policykit.exec\" && subject.user == \"nobody\")\n"
           "    return polkit.Result."
        << result << ";\n});\n";
}

// Removes what an install left: the unit (killed, stopped, disabled, unloaded), the
// installed program, the policy file and the service's data files.
inline void remove_installed_service() {
    (void)run("systemctl kill --signal=KILL NimbraSupport.service");
    (void)run("systemctl stop NimbraSupport.service");
    (void)run("systemctl disable NimbraSupport.service");
    (void)run("systemctl reset-failed NimbraSupport.service");
    std::error_code ec;
    std::filesystem::remove(unit_file, ec);
    (void)run("systemctl daemon-reload");
    std::filesystem::remove_all(install_path.parent_path(), ec);
    std::filesystem::remove(registry_file, ec);
    std::filesystem::remove(data_dir / "ipc.json", ec);
    std::filesystem::remove(data_dir / "service.json", ec);
}

}  // namespace nimbra::win_service::sandbox
