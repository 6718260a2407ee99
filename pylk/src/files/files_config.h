// The shared folder's settings, built once at start-up and read by the file endpoints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace pylk {

struct FilesConfig {
    std::filesystem::path root;          // canonical when it could be resolved
    std::string upload_dir;              // under the root; "/" trimmed from both ends
    std::uint64_t max_upload_bytes = 0;  // 0: no limit
    bool upload = false;
    bool download = false;
};

}  // namespace pylk
