// The install folder and executable of the service on Windows. The folder gets an explicit
// ACL of its own (SYSTEM and the Administrators change it, users run what is in it), so
// nobody but an administrator can swap the executable that the service manager runs as
// LocalSystem, whatever the parent folder grants.
#include "platform/service_files.h"

#include "common/path_text.h"
#include "common/random.h"
#include "common/win/security.h"
#include "common/win/text.h"
#include "platform/account.h"
#include "win/plain_file.h"

#include <windows.h>

namespace nimbra::platform {
namespace {

constexpr const char* install_folder_security = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

FileStep failed(DWORD error) { return {static_cast<int>(error), common::win::error_text(error)}; }

}  // namespace

FileStep prepare_private_folder(const std::filesystem::path& folder) {
    DWORD attributes = ::GetFileAttributesW(wide(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        std::error_code ec;
        if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
        common::win::DescriptorFromSddl security(install_folder_security);
        if (!security.ok()) return failed(::GetLastError());
        if (!::CreateDirectoryW(wide(folder).c_str(), security.attributes()) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS)
            return failed(::GetLastError());
        attributes = ::GetFileAttributesW(wide(folder).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return failed(::GetLastError());
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return {ERROR_DIRECTORY, "kein Ordner"};
    auto access = file_access(folder);
    if (!access) return {ERROR_ACCESS_DENIED, access.error()};
    if (!access->owned_by_administrator) return {ERROR_ACCESS_DENIED, "gehört nicht der Verwaltung"};
    if (access->writable_by_others) return {ERROR_ACCESS_DENIED, "für andere beschreibbar"};
    return {};
}

FileStep copy_executable(const std::filesystem::path& from, const std::filesystem::path& to) {
    // A new name beside the target that nobody can have prepared, then one replace.
    const auto temporary =
        to.parent_path() / (L"." + to.filename().wstring() + L".tmp." + common::win::widen(common::random_hex(8)));
    if (!::CopyFileW(wide(from).c_str(), wide(temporary).c_str(), TRUE)) return failed(::GetLastError());
    if (!::MoveFileExW(wide(temporary).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = ::GetLastError();
        ::DeleteFileW(wide(temporary).c_str());
        return failed(error);
    }
    return {};
}

FileStep rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return failed(::GetLastError());
    return {};
}

FileStep remove_plain_file(const std::filesystem::path& path) {
    if (!::DeleteFileW(wide(path).c_str())) return failed(::GetLastError());
    return {};
}

}  // namespace nimbra::platform
