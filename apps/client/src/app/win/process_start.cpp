#include "app/platform/process_start.h"

#include "common/win/text.h"

#include <windows.h>

#include <string>

namespace nimbra::app::platform {

common::Result<std::filesystem::path> own_executable() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD got = ::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (got == 0) return common::win::system_error(::GetLastError());
        if (got < path.size()) {
            path.resize(got);
            return std::filesystem::path(path);
        }
        path.resize(path.size() * 2);
    }
}

common::Result<void> start_detached(const std::filesystem::path& program) {
    // No handles of ours, no console of ours: the new program outlives us on its own.
    std::wstring line = L"\"" + program.native() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                          DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                          &startup, &process))
        return common::win::system_error(::GetLastError());
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return {};
}

}  // namespace nimbra::app::platform
