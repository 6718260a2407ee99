#include "linux/systemd_unit.h"

#include <fmt/format.h>

#include <chrono>

namespace nimbra::platform {

std::string systemd_quoted(std::string_view word) {
    std::string out = "\"";
    for (const char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '%') {
            out += "%%";
        } else if (c == '$') {
            out += "$$";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string systemd_unit_text(const ServiceDefinition& definition) {
    std::string command = systemd_quoted(definition.program.string());
    // Options need no quotes; anything else gets them.
    for (const auto& arg : definition.args)
        command +=
            " " +
            (arg.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos ? arg : systemd_quoted(arg));
    const auto restart_delay =
        definition.restart_delays.empty()
            ? std::chrono::seconds(5)
            : std::chrono::duration_cast<std::chrono::seconds>(definition.restart_delays.front());
    return fmt::format(
        "# {}\n"
        "[Unit]\n"
        "Description={}\n"
        "After=systemd-logind.service\n"
        "StartLimitIntervalSec=0\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "ExecStart={}\n"
        "Restart=on-failure\n"
        "RestartSec={}s\n"
        "KillMode=mixed\n"
        "TimeoutStopSec=10s\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        definition.description, definition.display_name, command, restart_delay.count());
}

}  // namespace nimbra::platform
