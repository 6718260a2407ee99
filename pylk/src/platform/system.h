// What the server asks of the operating system in general.
#pragma once

#include "common/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylk::platform {

// The number of logical processors; 0 when the system cannot tell.
unsigned processor_count();

// The logical processors this process may run on (its affinity): fewer than
// processor_count() when it was pinned. 0 when the system cannot tell.
unsigned usable_processor_count();

// The environment variable's bytes, or nothing when it is unset.
std::optional<std::string> environment_variable(const char* name);

// The absolute path with every link resolved (the system's final-path lookup).
common::Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The current user's folder for local application data (the Windows "local app
// data" folder; on Linux $XDG_CONFIG_HOME, else ~/.config); nothing when the
// environment names none.
std::optional<std::filesystem::path> local_app_data_folder();

// The word the hello message reports as "os": "linux", "windows", ...
std::string_view os_name();

// The program's arguments (without its own name) as UTF-8: on Windows from the wide
// command line, since `argv` there is in the ANSI code page and loses what it cannot show.
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace pylk::platform
