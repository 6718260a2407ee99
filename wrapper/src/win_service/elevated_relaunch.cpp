#include "win_service/elevated_relaunch.h"

#include "common/path_text.h"
#include "platform/child_process.h"
#include "platform/host.h"
#include "platform/os_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nimbra::win_service {
namespace {

namespace fs = std::filesystem;
using Kind = platform::ElevationOutcome::Kind;

// pkexec's codes for a dismissed dialog and for a refusal (or no agent to ask).
constexpr int dialog_dismissed = 126;
constexpr int not_authorized = 127;

constexpr std::string_view session_variables[] = {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"};

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == '\f'; }

// Appends `text` in double quotes so that the argument parser reads it back unchanged:
// a backslash run before a double quote (or the closing one) is doubled, and a double quote
// inside is escaped (or dropped, when `drop_quotes`).
void append_quoted(std::string& out, std::string_view text, bool drop_quotes) {
    out += '"';
    std::size_t backslashes = 0;
    for (const char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            if (drop_quotes) continue;
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
}

}  // namespace

ElevationSystem real_elevation() {
    return ElevationSystem{
        .own_executable = platform::current_executable,
        .pkexec = "/usr/bin/pkexec",
        .launch = platform::launch_elevated,
        .env = [](std::string_view name) { return platform::env_var(name); },
    };
}

std::vector<std::string> elevated_argv(const fs::path& pkexec, const fs::path& executable, std::string_view option,
                                       const std::vector<std::string>& args) {
    std::vector<std::string> argv{common::path_to_utf8(pkexec), common::path_to_utf8(executable), std::string(option)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> admin_restart_argv(const fs::path& pkexec, const fs::path& executable,
                                            std::string_view relay_url, bool read_only, std::string_view device_id,
                                            const std::vector<std::pair<std::string, std::string>>& session_env) {
    std::vector<std::string> argv{common::path_to_utf8(pkexec), "/usr/bin/env"};
    // pkexec starts the program in the administrator's home folder.
    if (executable.has_parent_path()) argv.insert(argv.end(), {"-C", common::path_to_utf8(executable.parent_path())});
    for (const auto& [name, value] : session_env) argv.push_back(name + "=" + value);
    argv.push_back(common::path_to_utf8(executable));
    argv.insert(argv.end(), {"--relay", std::string(relay_url), "--device-id", std::string(device_id)});
    if (!read_only) argv.emplace_back("--control");
    return argv;
}

common::Result<void> relaunch_elevated(std::string_view option, const std::vector<std::string>& args,
                                       const ElevationSystem& system) {
    auto executable = system.own_executable();
    if (!executable) return common::make_error("Programmpfad nicht ermittelbar", std::strerror(errno ? errno : ENOENT));
    platform::ElevatedStart start{elevated_argv(system.pkexec, *executable, option, args), std::nullopt, *executable};
    start.parameters = elevated_parameters(option, args);
    start.hidden = true;
    const auto outcome = system.launch(start);
    switch (outcome.kind) {
        case Kind::started:
            return {};
        case Kind::ended:
            // The program ran and finished before we looked.
            if (outcome.code == 0) return {};
            if (outcome.code == dialog_dismissed)
                return common::make_error("Administrator-Bestätigung (UAC) wurde abgebrochen.");
            return common::make_error(fmt::format("Erhöhte Ausführung fehlgeschlagen (Code {}).", outcome.code));
        case Kind::declined:
            return common::make_error("Administrator-Bestätigung (UAC) wurde abgebrochen.");
        case Kind::spawn_failed:
            break;
    }
    return common::make_error(fmt::format("Erhöhte Ausführung fehlgeschlagen (Code {}).", outcome.code),
                              platform::os_error_text(outcome.code));
}

common::Result<void> restart_as_admin(std::string_view relay_url, bool read_only, std::string_view device_id,
                                      const ElevationSystem& system) {
    auto executable = system.own_executable();
    if (!executable)
        return common::make_error("resolve current executable path", std::strerror(errno ? errno : ENOENT));
    std::vector<std::pair<std::string, std::string>> session_env;
    for (const auto name : session_variables)
        if (auto value = system.env(name)) session_env.emplace_back(std::string(name), std::move(*value));
    platform::ElevatedStart start{
        admin_restart_argv(system.pkexec, *executable, relay_url, read_only, device_id, session_env), std::nullopt,
        *executable};
    if (executable->has_parent_path()) start.working_folder = executable->parent_path();
    start.parameters = admin_restart_parameters(relay_url, read_only, device_id);
    const auto outcome = system.launch(start);
    if (outcome.kind == Kind::started || (outcome.kind == Kind::ended && outcome.code == 0)) return {};
    if (outcome.kind == Kind::declined ||
        (outcome.kind == Kind::ended && (outcome.code == dialog_dismissed || outcome.code == not_authorized)))
        return common::make_error("Administrator-Freigabe wurde abgebrochen.");
    return common::make_error(fmt::format("Konnte nicht als Administrator neu starten (Code {}).", outcome.code));
}

common::Result<void> relaunch_elevated(std::string_view option, const std::vector<std::string>& args) {
    return relaunch_elevated(option, args, real_elevation());
}

common::Result<void> restart_as_admin(std::string_view relay_url, bool read_only, std::string_view device_id) {
    return restart_as_admin(relay_url, read_only, device_id, real_elevation());
}

std::string elevated_parameters(std::string_view option, const std::vector<std::string>& args) {
    std::string out(option);
    for (const auto& arg : args) {
        out += ' ';
        const bool needs_quotes =
            arg.find('"') != std::string::npos || std::any_of(arg.begin(), arg.end(), is_white_space);
        if (needs_quotes) append_quoted(out, arg, true);
        else out += arg;
    }
    return out;
}

std::string admin_restart_parameters(std::string_view relay_url, bool read_only, std::string_view device_id) {
    std::string out = "--relay ";
    append_quoted(out, relay_url, false);
    out += " --device-id ";
    append_quoted(out, device_id, false);
    if (!read_only) out += " --control";
    return out;
}

}  // namespace nimbra::win_service
