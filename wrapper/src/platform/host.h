// What the device identity and the host facts ask of the operating system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::platform {

// The platform word of the device-ID derivation.
std::string_view platform_word();

// An environment variable: the exact name first, else the name in any letter case.
std::optional<std::string> env_var(std::string_view name);

// The machine's hardware identifiers, the first line trimmed; the primary one and the
// one tried when the primary is missing.
std::optional<std::string> machine_guid();
std::optional<std::string> last_config();

// The folder for machine-wide data when no variable names one.
std::filesystem::path machine_data_folder();
// The folder every process of the machine shares its data in, whatever its environment: on
// Windows the known folder ProgramData (a service's environment may name another folder,
// as wine's does); on Linux, which has no such folder, the one the variable "ProgramData"
// names (in any letter case; set but empty is used as it is), else machine_data_folder().
std::filesystem::path shared_data_folder();
// The folder for installed programs when no variable names one.
std::filesystem::path machine_programs_folder();
// The folder the machine's programs are installed into, whatever a process's environment
// says: on Windows the known folder ProgramFiles (a variable of the user's could otherwise
// put the service's program where the user can change it); on Linux, which has no such
// folder, the one the variable "ProgramFiles" names when absolute, else
// machine_programs_folder().
std::filesystem::path installed_programs_folder();
// The user's own configuration folder.
std::optional<std::filesystem::path> user_config_folder();

// The system's own host name.
std::optional<std::string> system_host_name();
// The user of the login session this process belongs to.
std::optional<std::string> session_user_name();

struct OsFacts {
    std::string product_name;
    std::optional<std::string> version;
    std::optional<std::string> build;
};
std::optional<OsFacts> os_facts();

struct Monitor {
    std::int32_t x = 0, y = 0;  // relative to the primary monitor's top-left
    std::uint32_t width = 0, height = 0;
    bool primary = false;
};
// The active monitors of our desktop; empty when no display is reachable.
std::vector<Monitor> monitors();

}  // namespace nimbra::platform
