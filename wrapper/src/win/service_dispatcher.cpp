// The service control dispatcher of Windows: StartServiceCtrlDispatcherW holds the main
// thread, the manager runs the service's main routine on a thread of its own and calls the
// control handler on the dispatcher's thread.
#include "platform/service_dispatcher.h"

#include <windows.h>

#include <atomic>

namespace nimbra::platform {
namespace {

// The dispatcher's callbacks take no context, so what they call lives here for the one
// dispatcher a process runs.
const std::function<void()>* running_main = nullptr;
const std::function<void(std::uint32_t)>* running_handler = nullptr;
std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};

DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*) {
    (*running_handler)(control);
    return NO_ERROR;
}

void WINAPI service_entry(DWORD argc, wchar_t** argv) {
    // An own-process service is registered under the name it was started with.
    const wchar_t* name = argc > 0 && argv && argv[0] ? argv[0] : L"";
    status_handle = ::RegisterServiceCtrlHandlerExW(name, control_handler, nullptr);
    // Without a handler the main routine sees control_dispatcher_running() false and ends.
    (*running_main)();
}

}  // namespace

int run_control_dispatcher(const std::function<void()>& service_main, const std::function<void(std::uint32_t)>& handler,
                           std::uint32_t) {
    running_main = &service_main;
    running_handler = &handler;
    wchar_t any_name[] = L"";  // ignored for an own-process service
    SERVICE_TABLE_ENTRYW table[] = {{any_name, service_entry}, {nullptr, nullptr}};
    const BOOL dispatched = ::StartServiceCtrlDispatcherW(table);
    const DWORD error = dispatched ? 0 : ::GetLastError();
    status_handle = nullptr;
    return static_cast<int>(error);
}

bool control_dispatcher_running() { return status_handle.load() != nullptr; }

void report_service_status(std::uint32_t state, std::uint32_t wait_hint_ms) {
    const SERVICE_STATUS_HANDLE handle = status_handle.load();
    if (!handle) return;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    // Only a running service takes controls: stop, shutdown and session changes.
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE : 0;
    status.dwWin32ExitCode = NO_ERROR;
    status.dwServiceSpecificExitCode = 0;
    status.dwCheckPoint = 0;
    status.dwWaitHint = wait_hint_ms;
    (void)::SetServiceStatus(handle, &status);
}

}  // namespace nimbra::platform
