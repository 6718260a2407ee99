// Machine-wide settings that only the administrator may change, addressed as values under
// keys of HKEY_LOCAL_MACHINE. On Linux they live in one JSON file (machine_settings_file):
// {"<key>": {"<value name>": <32-bit integer>, ...}, ...}. On Windows they are the registry's
// own values (the 64-bit view) and the file arguments are not used.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace nimbra::platform {

// /etc/nimbra-support/registry.json (on Windows an empty path: there is no file)
std::filesystem::path machine_settings_file();

struct MachineValue {
    enum class Outcome {
        absent,  // no such key or value (also: the file or its folder is not the administrator's alone)
        found,
        failed,  // the file cannot be read or is not what the writer writes
    };
    Outcome outcome = Outcome::absent;
    std::uint32_t value = 0;
};

// Reads a 32-bit value. A file or folder that others may change counts as absent: what it
// says cannot be trusted.
MachineValue read_machine_value(std::string_view key, std::string_view name,
                                const std::filesystem::path& file = machine_settings_file());

// Sets a 32-bit value, keeping every other key and value, and writes the file atomically,
// owned by this process's user and writable by nobody else. Creates the folder when it is
// missing; refuses a folder or file that is not ours alone, and a file it cannot read.
common::Result<void> write_machine_value(std::string_view key, std::string_view name, std::uint32_t value,
                                         const std::filesystem::path& file = machine_settings_file());

}  // namespace nimbra::platform
