// File descriptors, for the Linux sides of the platform seams.
#pragma once

#include <string_view>

namespace common {

// Writes all of `bytes` to the open file descriptor, retrying interrupted writes.
// 0 on success, else the errno of the failure.
int write_all(int fd, std::string_view bytes);

}  // namespace common
