// The server's private files (its TLS key): folders and files that only the user who runs
// the server (and SYSTEM) may open, with nothing inherited from the folders above.
#include "platform/private_files.h"

#include "common/win/security.h"
#include "common/win/text.h"

#include <windows.h>

namespace pylk::platform {
namespace {

using common::win::system_error;

}  // namespace

common::Result<void> create_private_folders(const std::filesystem::path& folder) {
    common::win::OwnerOnlySecurity security;
    if (!security.ok()) return system_error(::GetLastError());
    std::filesystem::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (!prefix.has_relative_path()) continue;  // "C:\" itself
        if (::CreateDirectoryW(common::win::extended_path(prefix).c_str(), security.attributes())) continue;
        const DWORD err = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(common::win::extended_path(prefix).c_str());
        if (err == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        return system_error(err == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : err);
    }
    return {};
}

common::Result<void> write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
    common::win::OwnerOnlySecurity security;
    if (!security.ok()) return system_error(::GetLastError());
    const std::wstring name = common::win::extended_path(path);
    // CREATE_NEW: never write into a file (or through a link) that someone else prepared.
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return system_error(::GetLastError());
    auto fail = [&](DWORD err) -> common::Result<void> {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        ::DeleteFileW(name.c_str());
        return system_error(err);
    };
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!::WriteFile(h, p, chunk, &n, nullptr)) return fail(::GetLastError());
        p += n;
        left -= n;
    }
    if (!::FlushFileBuffers(h)) return fail(::GetLastError());
    const BOOL closed = ::CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    if (!closed) return fail(::GetLastError());
    return {};
}

}  // namespace pylk::platform
