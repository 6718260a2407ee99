// Opening a file of an update or an installation on Windows: the entry itself, never
// through a reparse point, and refused when it is one or a folder.
#pragma once

#include "common/result.h"
#include "common/win/text.h"
#include "platform/update_files.h"

#include <windows.h>

#include <filesystem>

namespace nimbra::platform {

// The failed call's error (GetLastError).
inline common::Error last_error() { return common::win::system_error(::GetLastError()); }

// The HANDLE an OwnedHandle holds.
inline HANDLE native(const OwnedHandle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }

// A path for the wide file calls.
inline std::wstring wide(const std::filesystem::path& path) { return common::win::extended_path(path); }

// CreateFileW with the access, sharing and disposition given; the error text of the failed
// call (a reparse point or a folder: ERROR_CANT_ACCESS_FILE's).
common::Result<OwnedHandle> open_plain_file(const std::filesystem::path& path, DWORD access, DWORD share,
                                            DWORD disposition, SECURITY_ATTRIBUTES* security = nullptr);

}  // namespace nimbra::platform
