// The descriptor an OwnedHandle holds on Linux.
#pragma once

#include "platform/update_files.h"

namespace nimbra::platform {

inline int fd(const OwnedHandle& handle) { return static_cast<int>(handle.get()); }

}  // namespace nimbra::platform
