// Reading whole files with the system's error text on failure.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace common {

// The file's bytes; the error is the system's description ("No such file or directory").
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

}  // namespace common
