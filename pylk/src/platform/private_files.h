// Files that hold secrets (the kept TLS key): created so that other users of the
// machine can never read them, not even for a moment.
#pragma once

#include "common/result.h"

#include <filesystem>
#include <string_view>

namespace pylk::platform {

// Creates the folder and every missing parent. The folders created here are open to
// the current user alone; existing ones are left as they are. The error is the
// system's description.
common::Result<void> create_private_folders(const std::filesystem::path& folder);

// Creates `path` only when no file of that name exists, readable and writable by the
// current user alone from its creation on, writes all of `bytes`, flushes them to
// disk and closes the file. On failure nothing is left behind and the error is the
// system's description.
common::Result<void> write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pylk::platform
