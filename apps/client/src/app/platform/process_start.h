// Starting a program that outlives us, and finding our own.
#pragma once

#include "common/result.h"

#include <filesystem>

namespace nimbra::app::platform {

// The running program's path; the system's error text when it cannot be read.
common::Result<std::filesystem::path> own_executable();

// Starts `program` without arguments in a session of its own, standard streams on the
// null device and none of our other descriptors; it is reaped when it ends, so no zombie
// stays behind while we run. The error is the system's error text.
common::Result<void> start_detached(const std::filesystem::path& program);

}  // namespace nimbra::app::platform
