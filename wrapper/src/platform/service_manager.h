// What the service room asks of the operating system: the state of the service's unit in
// the service manager, which user the console session belongs to, and a data folder that
// only the administrator may change.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
    std::string load_state;    // "loaded", "not-found", "bad-setting", "masked", ...
};

// Asks the service manager about `unit` ("NimbraSupport.service"); every call waits at most
// about a second for each answer, so a caller that polls never hangs.
ServiceUnitStatus query_service_unit(std::string_view unit);

// One connection to the service manager, for the operations that change a service.
// Each call answers 0 or a positive errno; EACCES means the manager refused the caller's
// rights. Every call waits at most a few seconds for its answer.
class ServiceManagerBus {
public:
    virtual ~ServiceManagerBus() = default;

    virtual ServiceUnitStatus unit_status(std::string_view unit) = 0;
    // Reads the unit files anew.
    virtual int reload() = 0;
    // Links the unit where its [Install] section says, so that it starts at boot.
    virtual int enable_unit_file(std::string_view unit) = 0;
    virtual int disable_unit_file(std::string_view unit) = 0;
    // Queue the start or stop and return without waiting for it to finish.
    virtual int start_unit(std::string_view unit) = 0;
    virtual int stop_unit(std::string_view unit) = 0;
    // Runs `argv` as a unit of its own, outside the caller's control group, so that it
    // outlives the service that asked for it; the unit is forgotten once it has ended.
    virtual int start_transient_unit(std::string_view unit, const std::vector<std::string>& argv) = 0;
};

struct OpenedServiceManager {
    std::unique_ptr<ServiceManagerBus> bus;  // none when the manager could not be reached
    int error = 0;                           // then the errno of the failed connection
};

// Connects to the system's service manager.
OpenedServiceManager open_service_manager();

// The user of the login session this process was started in (XDG_SESSION_ID); none
// outside a session or when the session is unknown.
std::optional<std::uint32_t> console_session_user();

// Creates `folder` (with its parents) readable by all and writable by the administrator
// only, or checks that an existing one is owned by the administrator and writable by
// nobody else. Refuses everything else: files in it would otherwise be open to whoever
// controls the folder.
common::Result<void> prepare_service_folder(const std::filesystem::path& folder);

}  // namespace nimbra::platform
