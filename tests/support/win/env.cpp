#include "support/env.h"

#include "common/win/text.h"

#include <windows.h>

#include <cstdlib>

namespace test_support {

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
