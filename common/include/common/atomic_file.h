// Writing a file so that readers see either the old content or the complete new one.
#pragma once

#include "common/result.h"

#include <filesystem>
#include <string_view>

namespace common {

struct AtomicWriteOptions {
    // Permission bits of the new file (applied when the temporary file is created,
    // before any byte is written, so a secret is never readable by others).
    unsigned mode = 0644;
};

// Writes `bytes` to a new temporary file beside `path` ("<name>.tmp.<random>", created
// exclusively and never through a link), flushes it to disk and renames it over `path`. On failure the temporary file is removed and
// `path` is unchanged. The error text names the step and the OS error.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   AtomicWriteOptions options = {});

}  // namespace common
