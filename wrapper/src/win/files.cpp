// Installing a program file on Windows: folders with an explicit DACL for this user and
// SYSTEM (nothing inherited from a folder that others may write into, as ProgramData lets
// every user), and a new file opened without following a reparse point.
#include "platform/files.h"

#include "common/win/security.h"
#include "common/win/text.h"
#include "platform/account.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <utility>

namespace nimbra::platform {

namespace fs = std::filesystem;

namespace {

bool is_real_folder(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(common::win::extended_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The owner of `path` is this process's user, or the Administrators group that an elevated
// administrator's new objects belong to.
bool owned_by_us(const fs::path& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(common::win::extended_path(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                &owner, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    bool ours = false;
    wchar_t* text = nullptr;
    if (owner && ::ConvertSidToStringSidW(owner, &text)) {
        ours = common::win::current_user_sid() == text ||
               (::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) && runs_as_administrator());
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return ours;
}

}  // namespace

bool create_folders(const fs::path& folder) {
    common::win::OwnerOnlySecurity security;
    if (!security.ok()) return false;
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        // The drive and the root are there already.
        if (part.empty() || !partial.has_relative_path()) continue;
        if (!::CreateDirectoryW(common::win::extended_path(partial).c_str(), security.attributes()) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    return is_real_folder(folder);
}

bool folder_is_private(const fs::path& folder) {
    if (!is_real_folder(folder) || !owned_by_us(folder)) return false;
    auto access = file_access(folder);
    return access && !access->writable_by_others;
}

std::unique_ptr<NewFile> NewFile::create(const fs::path& path) {
    common::win::OwnerOnlySecurity security;
    if (!security.ok()) return nullptr;
    // The reparse point itself is opened, never its target: a link found there is refused.
    HANDLE handle = ::CreateFileW(common::win::extended_path(path).c_str(), GENERIC_WRITE, 0, security.attributes(),
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !::SetEndOfFile(handle)) {
        ::CloseHandle(handle);
        return nullptr;
    }
    return std::unique_ptr<NewFile>(new NewFile(reinterpret_cast<std::intptr_t>(handle)));
}

NewFile::~NewFile() {
    if (native_ != closed) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
}

bool NewFile::write(std::span<const std::uint8_t> bytes) {
    if (native_ == closed) return false;
    const HANDLE handle = reinterpret_cast<HANDLE>(native_);
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
        bytes = bytes.subspan(written);
    }
    return true;
}

bool NewFile::finish_executable() {
    // Windows runs any file it can read; the DACL given at creation already keeps it ours.
    if (native_ == closed) return false;
    return ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(native_, closed))) != 0;
}

bool remove_file(const fs::path& path) { return ::DeleteFileW(common::win::extended_path(path).c_str()) != 0; }

std::uint64_t process_id() { return ::GetCurrentProcessId(); }

}  // namespace nimbra::platform
