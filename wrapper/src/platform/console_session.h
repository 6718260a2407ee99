// The session at the machine's console, and the service's worker process inside it.
#pragma once

#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::platform {

// The session the console shows (on Linux: the active session of seat0, from logind).
struct ConsoleSession {
    std::string id;  // logind's session id
    std::uint32_t uid = 0;
    std::string display;  // the X11 display of the session
};

// None when no session is attached to the console; a session without an X11 display
// counts as none (there is no desktop to show).
std::optional<ConsoleSession> active_console_session();

// A worker process started in a console session. Dropping it ends whatever is left of it.
class ConsoleWorker {
public:
    virtual ~ConsoleWorker() = default;
    virtual std::uint32_t pid() const = 0;
    // Whether the process has ended (it is not reaped before the worker is dropped).
    virtual bool has_ended() const = 0;
    // Ends the process and its process group at once.
    virtual void terminate() = 0;
    // Waits up to `limit` for the process to end; true when it has.
    virtual bool wait_ended(std::chrono::milliseconds limit) const = 0;
};

struct WorkerStart {
    // None: our own executable. Its absence is the error "service exe path".
    std::optional<std::filesystem::path> program;
    std::vector<std::string> args;
};

// Starts the worker in `session` with the session's display and user folders in its
// environment; it dies when this process dies. The error carries the system's text.
common::Result<std::unique_ptr<ConsoleWorker>> spawn_console_worker(const ConsoleSession& session,
                                                                    const WorkerStart& start);

}  // namespace nimbra::platform
