// Error codes as this system's calls report them (errno on Linux, GetLastError's code on
// Windows), put into words.
#pragma once

#include <string>

namespace nimbra::platform {

// The system's own text for `code`, without a trailing full stop or line break.
std::string os_error_text(int code);

}  // namespace nimbra::platform
