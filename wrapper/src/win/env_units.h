// A variable of this process's environment block as the system keeps it: UTF-16 units,
// looked up by name in any letter case (as Windows does). The system's block rather than the
// C runtime's copy, so that what a program sets through the system is seen too.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace nimbra::platform::win {

// Nothing when the variable is not set; an empty text when it is set to one.
inline std::optional<std::wstring> environment_units(std::wstring_view name) {
    const std::wstring key(name);
    std::wstring value(64, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n);  // too small: n is the size it needs, the terminating zero included
    }
}

}  // namespace nimbra::platform::win
