// What the service room asks of the operating system: the state of the service's unit in
// the service manager, which user the console session belongs to, and a data folder that
// only the administrator may change.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::platform {

struct ServiceUnitStatus {
    enum class Outcome {
        unreachable,  // no service manager to ask
        not_found,    // the manager has no such service
        read_failed,  // the service exists but its state could not be read
        read,
    };
    Outcome outcome = Outcome::unreachable;
    std::string active_state;  // "active", "activating", "deactivating", "failed", ...
    std::string sub_state;     // "running", "auto-restart", "start", ...
};

// Asks the service manager about `unit` ("NimbraSupport.service"); every call waits at most
// about a second for each answer, so a caller that polls never hangs.
ServiceUnitStatus query_service_unit(std::string_view unit);

// The user of the login session this process was started in (XDG_SESSION_ID); none
// outside a session or when the session is unknown.
std::optional<std::uint32_t> console_session_user();

// Creates `folder` (with its parents) readable by all and writable by the administrator
// only, or checks that an existing one is owned by the administrator and writable by
// nobody else. Refuses everything else: files in it would otherwise be open to whoever
// controls the folder.
common::Result<void> prepare_service_folder(const std::filesystem::path& folder);

}  // namespace nimbra::platform
