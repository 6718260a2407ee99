#include "app/platform/stack_thread.h"

#include "common/win/text.h"

#include <windows.h>

namespace nimbra::app::platform {

common::Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work) {
    // The size is what the thread may grow to (reserved), not what it takes at once.
    HANDLE thread = ::CreateThread(
        nullptr, stack_bytes,
        [](void* data) -> DWORD {
            (*static_cast<std::function<void()>*>(data))();
            return 0;
        },
        &work, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) return common::win::system_error(::GetLastError());
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    return {};
}

}  // namespace nimbra::app::platform
