#include "platform/test_faults.h"

#include <cerrno>
#include <csignal>
#include <system_error>

#include <unistd.h>

namespace nimbra::platform {

std::string system_failure_text(SystemFailure failure) {
    switch (failure) {
        case SystemFailure::file_in_use:
            return std::system_category().message(ETXTBSY);
        case SystemFailure::access_denied:
            return std::system_category().message(EACCES);
        case SystemFailure::disk_full:
            return std::system_category().message(ENOSPC);
    }
    return "unknown failure";
}

void end_process_abruptly() {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

}  // namespace nimbra::platform
