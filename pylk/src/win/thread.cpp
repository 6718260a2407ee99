#include "platform/thread.h"

#include "common/win/text.h"

#include <windows.h>

namespace pylk::platform {

void set_current_thread_name(std::string_view name) {
    // From Windows 10 1607 on; looked up so that an older system runs without names.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description) set_description(::GetCurrentThread(), common::win::widen(name).c_str());
}

std::string current_thread_name() {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    static const auto get_description = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (!get_description) return {};
    wchar_t* description = nullptr;
    if (FAILED(get_description(::GetCurrentThread(), &description)) || !description) return {};
    std::string name = common::win::narrow(description);
    ::LocalFree(description);
    return name;
}

std::chrono::microseconds current_thread_cpu_time() {
    FILETIME created, exited, kernel, user;
    if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) return std::chrono::microseconds(0);
    auto ticks = [](const FILETIME& t) {
        return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // FILETIME counts 100-nanosecond steps.
    return std::chrono::microseconds((ticks(kernel) + ticks(user)) / 10);
}

}  // namespace pylk::platform
