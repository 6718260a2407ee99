// Starting this program once more with the administrator's rights, after the user
// confirmed it: for one service operation (relaunch_elevated) or as the window application
// taking over the session (restart_as_admin). Both return once the new process runs and
// never wait for it; both block while the confirmation is shown.
//
// On Linux the new process gets an argument vector through pkexec, never a command line
// to be split again. The Windows parameter texts are kept as pure functions.
#pragma once

#include "common/result.h"
#include "platform/elevation.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbra::win_service {

// What the relaunches ask of the machine; tests and drivers name another executable,
// another pkexec or a recording launcher.
struct ElevationSystem {
    std::function<std::optional<std::filesystem::path>()> own_executable;
    std::filesystem::path pkexec;
    std::function<platform::ElevationOutcome(const platform::ElevatedStart&)> launch;
    // The variables of our session that the new window needs (pkexec clears the environment).
    std::function<std::optional<std::string>(std::string_view)> env;
};
// Our executable, /usr/bin/pkexec, the real launcher and environment.
ElevationSystem real_elevation();

// pkexec <exe> <option> <args...>
std::vector<std::string> elevated_argv(const std::filesystem::path& pkexec, const std::filesystem::path& executable,
                                       std::string_view option, const std::vector<std::string>& args);
// pkexec /usr/bin/env -C <exe's folder> [DISPLAY=..] [XAUTHORITY=..] [DBUS_SESSION_BUS_ADDRESS=..]
//   <exe> --relay <url> --device-id <id> [--control]; `session_env` holds the variables that are set.
std::vector<std::string> admin_restart_argv(const std::filesystem::path& pkexec,
                                            const std::filesystem::path& executable, std::string_view relay_url,
                                            bool read_only, std::string_view device_id,
                                            const std::vector<std::pair<std::string, std::string>>& session_env);

common::Result<void> relaunch_elevated(std::string_view option, const std::vector<std::string>& args,
                                       const ElevationSystem& system);
common::Result<void> restart_as_admin(std::string_view relay_url, bool read_only, std::string_view device_id,
                                      const ElevationSystem& system);
common::Result<void> relaunch_elevated(std::string_view option, const std::vector<std::string>& args);
common::Result<void> restart_as_admin(std::string_view relay_url, bool read_only, std::string_view device_id);

// The Windows parameter text of relaunch_elevated: the option, then each argument after a
// blank; an argument with white space or a double quote goes in double quotes with its
// double quotes dropped and the backslashes before the closing quote doubled.
std::string elevated_parameters(std::string_view option, const std::vector<std::string>& args);
// The Windows parameter text of restart_as_admin: --relay "<url>" --device-id "<id>"
// [--control], each value quoted as a program's argument parser reads it back.
std::string admin_restart_parameters(std::string_view relay_url, bool read_only, std::string_view device_id);

}  // namespace nimbra::win_service
