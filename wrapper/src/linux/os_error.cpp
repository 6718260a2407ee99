#include "platform/os_error.h"

#include <cstring>

namespace nimbra::platform {

std::string os_error_text(int code) { return std::strerror(code); }

}  // namespace nimbra::platform
