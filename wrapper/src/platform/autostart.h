// Starting the window application with the user's session, or no longer doing so: on
// Windows the value "Nimbra Support" of the user's Run key, on Linux an XDG autostart entry
// "autostart/nimbra-support.desktop" in the user's configuration folder.
#pragma once

#include "common/result.h"

#include <filesystem>
#include <optional>
#include <string>

namespace nimbra::platform {

common::Result<void> set_autostart(bool enabled);

// Where the entry lies, as the user would look for it (a path or the registry value's
// name); nothing when no place for it can be found.
std::optional<std::string> autostart_location();

// The desktop entry (Linux): its path and its text for the program at `executable`.
std::optional<std::filesystem::path> autostart_entry_path();
std::string autostart_entry(const std::filesystem::path& executable);

}  // namespace nimbra::platform
