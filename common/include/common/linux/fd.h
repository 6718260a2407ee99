// File descriptors, for the Linux sides of the platform seams.
#pragma once

#include "common/result.h"

#include <cstring>
#include <string_view>

namespace common {

// The error of a failed call: the system's text for its errno.
inline Error system_error(int err) { return make_error(std::strerror(err)); }

// Writes all of `bytes` to the open file descriptor, retrying interrupted writes.
// 0 on success, else the errno of the failure.
int write_all(int fd, std::string_view bytes);

}  // namespace common
