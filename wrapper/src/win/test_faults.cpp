#include "platform/test_faults.h"

#include "common/win/text.h"

#include <windows.h>

namespace nimbra::platform {

std::string system_failure_text(SystemFailure failure) {
    switch (failure) {
        case SystemFailure::file_in_use:
            return common::win::error_text(ERROR_SHARING_VIOLATION);
        case SystemFailure::access_denied:
            return common::win::error_text(ERROR_ACCESS_DENIED);
        case SystemFailure::disk_full:
            return common::win::error_text(ERROR_DISK_FULL);
    }
    return "unknown failure";
}

void end_process_abruptly() {
    ::TerminateProcess(::GetCurrentProcess(), 137);
    for (;;) ::Sleep(INFINITE);
}

}  // namespace nimbra::platform
