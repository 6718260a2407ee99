// What the service room asks of the operating system: the support client's service in the
// system's service manager (created, reconfigured, started, stopped, removed, its state
// read), which user the console session belongs to, and a data folder that only the
// administrator may change.
#pragma once

#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::platform {

// The state of a service in the manager's words, which both sides share: `active_state`
// "active" (running), "activating" (start pending), "deactivating" (stop pending) or any
// other word (stopped); `sub_state` refines it ("auto-restart": the manager waits to restart
// a crashed service); `load_state` is "loaded" for a service the manager knows.
struct ServiceUnitStatus {
    enum class Outcome {
        unreachable,  // no service manager to ask
        not_found,    // the manager has no such service
        read_failed,  // the service exists but its state could not be read
        read,
    };
    Outcome outcome = Outcome::unreachable;
    std::string active_state;
    std::string sub_state;
    std::string load_state;
};

// Asks the service manager about the service `name` ("NimbraSupport"); every call waits at
// most about a second for each answer, so a caller that polls never hangs.
ServiceUnitStatus query_service_unit(std::string_view name);

// Everything the manager keeps about the service.
struct ServiceDefinition {
    std::string name;  // "NimbraSupport"
    std::string display_name;
    std::string description;
    // The command line: the program in quotes, then the arguments.
    std::filesystem::path program;
    std::vector<std::string> args;
    // After a crash the manager restarts the service after the first delay, after a second
    // crash the second, and so on (the last for every later one); a day without a crash
    // (`failure_reset`) starts the count again. Where the manager knows only one delay it
    // takes the first.
    std::vector<std::chrono::milliseconds> restart_delays;
    std::chrono::seconds failure_reset{0};
};

// Which rights a connection to the manager asks for: reading and starting or stopping, or
// everything (creating, changing and removing services).
enum class ManagerAccess { connect, full };

// One connection to the service manager, for the operations that change a service.
// Each call answers 0 or the system's error code (an errno on Linux, GetLastError's code on
// Windows); `refused_for_rights` tells whether that code means the manager refused the
// caller's rights. Every call waits at most a few seconds for its answer.
class ServiceManagerBus {
public:
    virtual ~ServiceManagerBus() = default;

    virtual ServiceUnitStatus unit_status(std::string_view name) = 0;
    // Creates the service, or brings an existing one to `definition`, set to start at boot.
    // `existing_unopenable` is set when the service exists but could not be opened.
    virtual int configure(const ServiceDefinition& definition, bool* existing_unopenable = nullptr) = 0;
    // Removes the service (it is stopped first by the caller).
    virtual int remove(std::string_view name) = 0;
    // Queue the start or stop and return without waiting for it to finish. Starting a
    // service that already runs is no error.
    virtual int start_unit(std::string_view name) = 0;
    virtual int stop_unit(std::string_view name) = 0;
    // Runs `argv` on its own, outside the service that asks for it (its stop does not end
    // it), without a console window; nobody waits for it.
    virtual int start_detached(const std::vector<std::string>& argv) = 0;
};

struct OpenedServiceManager {
    std::unique_ptr<ServiceManagerBus> bus;  // none when the manager could not be reached
    int error = 0;                           // then the system's code of the failed connection
};

// Connects to the system's service manager.
OpenedServiceManager open_service_manager(ManagerAccess access = ManagerAccess::full);

// Whether a manager's error code means that it refused the caller's rights (EACCES;
// ERROR_ACCESS_DENIED on Windows).
bool refused_for_rights(int error);

// The code a manager answers when it refuses the caller's rights.
int rights_refused_error();

// The account of the user at the console, as the system names it (on Linux the uid of
// the login session this process was started in, XDG_SESSION_ID, in decimal; on Windows
// the SID of the active console session's user); none outside a session or when the
// session is unknown.
std::optional<std::string> console_session_user();

// Creates `folder` (with its parents) that only the administrator may change (on Linux
// root's, mode 0755; on Windows with an ACL of its own: SYSTEM and the Administrators, nothing
// inherited), or checks that an existing one is the administrator's and writable by nobody
// else. Refuses everything else: files in it would otherwise be open to whoever controls
// the folder.
common::Result<void> prepare_service_folder(const std::filesystem::path& folder);

// Writes a file of the service into a folder prepared above, through the atomic helper:
// the administrator may change it, `reader` (an account of console_session_user) may read
// it, nobody else may touch it.
common::Result<void> write_service_file(const std::filesystem::path& path, std::string_view bytes,
                                        const std::optional<std::string>& reader);

}  // namespace nimbra::platform
