#include "platform/os_error.h"

#include "common/win/text.h"

namespace nimbra::platform {

std::string os_error_text(int code) { return common::win::error_text(static_cast<unsigned long>(code)); }

}  // namespace nimbra::platform
