// Whether this Windows program runs under wine, for the few tests whose check wine cannot
// answer as Windows does (each says which call).
#pragma once

#include <windows.h>

namespace test_support {

inline bool running_under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace test_support
