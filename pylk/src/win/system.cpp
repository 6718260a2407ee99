#include "platform/system.h"

#include "common/arguments.h"
#include "common/path_text.h"
#include "common/win/text.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

namespace pylk::platform {

unsigned processor_count() {
    const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return static_cast<unsigned>(n);
}

unsigned usable_processor_count() {
    // The mask covers the process's own processor group; a process spread over several
    // groups has none to give and counts every processor.
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) return processor_count();
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
}

std::optional<std::string> environment_variable(const char* name) {
    // The process's own block, in UTF-16: the C library's copy is in the ANSI code page.
    const std::wstring wide_name = common::win::widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return common::win::narrow(value);
        }
        value.resize(n);
    }
}

common::Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    // The final path of the object itself, through every link and junction, as the file
    // system names it.
    HANDLE h = ::CreateFileW(common::win::extended_path(path).c_str(), 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return common::make_error(common::win::error_text(::GetLastError()));
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
        if (n == 0) {
            const DWORD err = ::GetLastError();
            ::CloseHandle(h);
            return common::make_error(common::win::error_text(err));
        }
        if (n < name.size()) {
            name.resize(n);
            break;
        }
        name.resize(n);
    }
    ::CloseHandle(h);
    // "\\?\C:\x" back to "C:\x", "\\?\UNC\server\share" to "\\server\share".
    if (name.starts_with(LR"(\\?\UNC\)")) name = LR"(\\)" + name.substr(8);
    else if (name.starts_with(LR"(\\?\)")) name = name.substr(4);
    return std::filesystem::path(name);
}

std::optional<std::filesystem::path> local_app_data_folder() {
    wchar_t* folder = nullptr;
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder)) && folder)
        out = std::filesystem::path(folder);
    ::CoTaskMemFree(folder);
    if (!out) {
        if (auto value = environment_variable("LOCALAPPDATA"); value && !value->empty())
            out = common::path_from_utf8(*value);
    }
    return out;
}

std::string_view os_name() { return "windows"; }

std::vector<std::string> command_line_arguments(int argc, char** argv) { return common::program_arguments(argc, argv); }

}  // namespace pylk::platform
