#include "support/env.h"

#include "common/win/text.h"

#include <windows.h>

#include <cstdlib>

namespace test_support {

std::optional<std::string> get_env(const std::string& name) {
    const auto wide_name = common::win::widen(name);
    ::SetLastError(ERROR_SUCCESS);
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    value.resize(n < size ? n : 0);
    return common::win::narrow(value);
}

// _wputenv_s keeps the C runtime's copy and the system's block in step. An empty value
// would remove the variable there, so the system's block gets it directly as well.
void set_env(const std::string& name, const std::string& value) {
    const auto wide_name = common::win::widen(name), wide_value = common::win::widen(value);
    ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
    ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
}

void unset_env(const std::string& name) {
    const auto wide_name = common::win::widen(name);
    ::_wputenv_s(wide_name.c_str(), L"");
    ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
}

}  // namespace test_support
