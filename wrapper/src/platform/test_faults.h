// What tests ask of the system to act out failures the way the system itself would show
// them: its texts for the errors a swap of running programs meets, and an end of this
// process as abrupt as a kill from outside.
#pragma once

#include <string>

namespace nimbra::platform {

enum class SystemFailure {
    file_in_use,    // on Linux ETXTBSY, on Windows ERROR_SHARING_VIOLATION
    access_denied,  // EACCES, ERROR_ACCESS_DENIED
    disk_full,      // ENOSPC, ERROR_DISK_FULL
};

// The system's own text for the failure, as a failed call reports it.
std::string system_failure_text(SystemFailure failure);

// Ends this process at once: no destructors, exit handlers or flushed buffers (on Linux
// SIGKILL to itself, on Windows TerminateProcess with exit code 137, as a death by SIGKILL).
[[noreturn]] void end_process_abruptly();

}  // namespace nimbra::platform
