// The service's unit file as systemd reads it (the Linux side of the service manager).
#pragma once

#include "platform/service_manager.h"

#include <string>
#include <string_view>

namespace nimbra::platform {

// One word of a unit's command line: in double quotes, with "\" and '"' escaped by a
// backslash, "%" as "%%", "$" as "$$" and control characters as \xHH.
std::string systemd_quoted(std::string_view word);

// The unit that runs the definition's program with its arguments, restarted after a crash
// (systemd 252 knows one delay: the first).
std::string systemd_unit_text(const ServiceDefinition& definition);

}  // namespace nimbra::platform
