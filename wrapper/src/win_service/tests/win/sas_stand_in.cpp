// A stand-in for the system's sas.dll, for tests only: SendSAS records each call (its
// argument) as one line in "sas-calls.txt" beside this library instead of raising the
// secure attention sequence.
#include <windows.h>

#include <cstdio>
#include <string>

extern "C" __declspec(dllexport) void WINAPI SendSAS(BOOL as_user) {
    HMODULE self = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&SendSAS), &self);
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(self, path, MAX_PATH);
    std::wstring log = path;
    log = log.substr(0, log.find_last_of(L'\\') + 1) + L"sas-calls.txt";
    if (FILE* out = ::_wfopen(log.c_str(), L"ab")) {
        std::fprintf(out, "SendSAS(%d)\n", as_user ? 1 : 0);
        std::fclose(out);
    }
}
