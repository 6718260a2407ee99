// The elevated start on Windows: the "runas" verb shows the prompt and, once the user has
// confirmed it, starts the program itself; the call returns when the new process exists.
#include "platform/elevation.h"

#include "common/win/text.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

namespace nimbra::platform {

ElevationOutcome launch_elevated(const ElevatedStart& start) {
    using Kind = ElevationOutcome::Kind;
    // The shell may hand the verb to a COM handler; it wants the thread in an apartment.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    struct ComScope {
        bool owned;
        ~ComScope() {
            if (owned) ::CoUninitialize();
        }
    } com_scope{SUCCEEDED(com)};
    const std::wstring file = start.program.native();
    const std::wstring parameters = common::win::widen(start.parameters);
    const std::wstring folder = start.working_folder ? start.working_folder->native() : std::wstring();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // The process handle tells the new process's id; no dialog of the shell's own on failure.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
    info.nShow = start.hidden ? SW_HIDE : SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) {
        if (::GetLastError() == ERROR_CANCELLED) return {Kind::declined, 0};
        const auto value = static_cast<int>(reinterpret_cast<INT_PTR>(info.hInstApp));
        return {Kind::spawn_failed, value > 0 ? value : static_cast<int>(::GetLastError())};
    }
    int pid = 0;
    if (info.hProcess) {
        pid = static_cast<int>(::GetProcessId(info.hProcess));
        ::CloseHandle(info.hProcess);
    }
    return {Kind::started, 0, pid};
}

}  // namespace nimbra::platform
