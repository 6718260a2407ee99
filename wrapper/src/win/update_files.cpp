// Unpacking an update on Windows. Folders are held open without sharing their deletion, so
// that neither they nor any folder above them can be renamed or replaced meanwhile (Windows
// refuses to rename a folder with anything open below it); every entry is opened as the
// reparse point it may be, never through it, and refused when it is one.
#include "platform/update_files.h"
#include "common/path_text.h"

#include "common/random.h"
#include "common/win/security.h"
#include "common/win/text.h"
#include "win/plain_file.h"

#include <windows.h>
#include <aclapi.h>

#include <fcntl.h>
#include <io.h>

namespace nimbra::platform {
namespace {

namespace fs = std::filesystem;

OwnedHandle owned(HANDLE handle) {
    return OwnedHandle(handle == nullptr ? OwnedHandle::closed : reinterpret_cast<std::intptr_t>(handle));
}

// The entry itself, a reparse point included; INVALID_HANDLE_VALUE with the error kept.
HANDLE open_entry(const fs::path& path, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0,
                  SECURITY_ATTRIBUTES* security = nullptr) {
    return ::CreateFileW(wide(path).c_str(), access, share, security, disposition,
                         flags | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::optional<BY_HANDLE_FILE_INFORMATION> info_of(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
    return info;
}

bool is_reparse_point(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool is_folder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// A real folder (no reparse point) held open: its deletion and renaming are not shared.
common::Result<OwnedHandle> hold_folder(const fs::path& path) {
    HANDLE handle = open_entry(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    OwnedHandle held = owned(handle);
    const auto info = info_of(handle);
    if (!info) return last_error();
    if (is_reparse_point(info->dwFileAttributes))
        return common::make_error(common::win::error_text(ERROR_CANT_ACCESS_FILE));
    if (!is_folder(info->dwFileAttributes)) return common::make_error(common::win::error_text(ERROR_DIRECTORY));
    return held;
}

// A file below a held folder for writing; a reparse point of that name is refused.
common::Result<OwnedHandle> open_output(const fs::path& path, DWORD disposition, SECURITY_ATTRIBUTES* security) {
    auto file = open_plain_file(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, disposition, security);
    if (!file) return file;
    // Emptied only once it is known to be a plain file.
    if (disposition == OPEN_ALWAYS && !::SetEndOfFile(native(*file))) return last_error();
    return file;
}

common::Result<void> write_all(HANDLE handle, const void* data, std::size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
        if (!::WriteFile(handle, p, chunk, &written, nullptr)) return last_error();
        p += written;
        size -= written;
    }
    return {};
}

struct Entry {
    std::wstring name;
    DWORD attributes;
    FILETIME written;
};

// The entries of a folder without "." and ".."; nothing when it cannot be listed.
std::optional<std::vector<Entry>> entries_of(const fs::path& folder) {
    WIN32_FIND_DATAW data{};
    HANDLE find =
        ::FindFirstFileExW((wide(folder) + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<Entry>{};
        return std::nullopt;
    }
    std::vector<Entry> entries;
    do {
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..")
            entries.push_back({data.cFileName, data.dwFileAttributes, data.ftLastWriteTime});
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return entries;
}

// Empties `folder`, descending only into real folders: a reparse point is removed itself
// (a folder link with RemoveDirectoryW), never followed.
bool empty_folder(const fs::path& folder, int depth) {
    if (depth > 256) return false;
    auto entries = entries_of(folder);
    if (!entries) return false;
    bool all = true;
    for (const auto& e : *entries) {
        const fs::path path = folder / e.name;
        const std::wstring name = wide(path);
        if (e.attributes & FILE_ATTRIBUTE_READONLY)
            ::SetFileAttributesW(name.c_str(), e.attributes & ~FILE_ATTRIBUTE_READONLY);
        if (is_folder(e.attributes) && !is_reparse_point(e.attributes)) {
            all = empty_folder(path, depth + 1) && all;
            if (!::RemoveDirectoryW(name.c_str())) all = false;
        } else if (is_folder(e.attributes)) {
            if (!::RemoveDirectoryW(name.c_str())) all = false;
        } else if (!::DeleteFileW(name.c_str())) {
            all = false;
        }
    }
    return all;
}

// Whether `owner` is this process's user, or the default owner it gives what it creates
// (the Administrators group for an elevated administrator, SYSTEM for a service).
bool is_ours(PSID owner) {
    HANDLE token = nullptr;
    if (!owner || !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    alignas(8) unsigned char buffer[256];
    DWORD size = 0;
    bool ours = (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
                 ::EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, owner)) ||
                (::GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &size) &&
                 ::EqualSid(reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner, owner));
    ::CloseHandle(token);
    return ours;
}

bool owned_by_us(HANDLE handle) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS)
        return false;
    const bool ours = is_ours(owner);
    ::LocalFree(descriptor);
    return ours;
}

// Removes `path` when it is a real folder of ours, with everything in it. Whether nothing of
// that name is left.
bool remove_own_entry(const fs::path& path) {
    auto held = hold_folder(path);
    if (!held) {
        const DWORD error = ::GetFileAttributesW(wide(path).c_str()) == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : 0;
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    if (!owned_by_us(native(*held))) return false;
    empty_folder(path, 0);
    // Held without shared deletion, the folder cannot go while the handle is open.
    (void)held->close();
    return ::RemoveDirectoryW(wide(path).c_str()) != 0;
}

fs::file_time_type file_time(const FILETIME& time) {
    // 100 ns ticks since 1601-01-01; the Unix epoch is 11644473600 s later.
    const std::int64_t ticks = (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    const auto since_unix =
        std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>(ticks) - std::chrono::seconds(11'644'473'600LL);
    return std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_unix)));
}

}  // namespace

common::Result<void> OwnedHandle::close_native(std::intptr_t native) {
    if (!::CloseHandle(reinterpret_cast<HANDLE>(native))) return last_error();
    return {};
}

common::Result<OwnedHandle> open_plain_file(const fs::path& path, DWORD access, DWORD share, DWORD disposition,
                                            SECURITY_ATTRIBUTES* security) {
    HANDLE handle = open_entry(path, access, share, disposition, FILE_ATTRIBUTE_NORMAL, security);
    if (handle == INVALID_HANDLE_VALUE) return last_error();
    OwnedHandle file = owned(handle);
    const auto info = info_of(handle);
    if (!info) return last_error();
    if (is_reparse_point(info->dwFileAttributes) || is_folder(info->dwFileAttributes))
        return common::make_error(common::win::error_text(ERROR_CANT_ACCESS_FILE));
    return file;
}

common::Result<PackageFile> PackageFile::open(const fs::path& path) {
    auto file = open_plain_file(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    if (!file) return file.error_value();
    // The C runtime's descriptor takes the handle over (libzip reads through it).
    const int fd = ::_open_osfhandle(file->get(), _O_RDONLY | _O_BINARY);
    if (fd < 0) return common::make_error(common::win::error_text(ERROR_TOO_MANY_OPEN_FILES));
    (void)file->release();
    return PackageFile(fd);
}

PackageFile::~PackageFile() {
    if (fd_ >= 0) ::_close(fd_);
}

common::Result<std::size_t> PackageFile::read(void* into, std::size_t size) {
    const int n = ::_read(fd_, into, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
}

common::Result<void> OutputFile::write(const void* data, std::size_t size) {
    return write_all(native(handle_), data, size);
}

common::Result<Folder> Folder::open(const fs::path& path) {
    auto held = hold_folder(path);
    if (!held) return held.error_value();
    return Folder(held->release(), path);
}

common::Result<Folder> Folder::make_folder(const std::string& name) const {
    const fs::path path = path_ / common::win::widen(name);
    if (!::CreateDirectoryW(wide(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return last_error();
    auto held = hold_folder(path);
    if (!held) return held.error_value();
    return Folder(held->release(), path);
}

common::Result<OutputFile> Folder::create_file(const std::string& name) const {
    // Windows runs any file it may read: no mode to give. The folder's inherited DACL holds.
    auto file = open_output(path_ / common::win::widen(name), OPEN_ALWAYS, nullptr);
    if (!file) return file.error_value();
    return OutputFile(file->release());
}

common::Result<OutputFile> Folder::create_private_file(const std::string& name) const {
    common::win::OwnerOnlySecurity security;
    if (!security.ok()) return last_error();
    auto file = open_output(path_ / common::win::widen(name), CREATE_NEW, security.attributes());
    if (!file) return file.error_value();
    return OutputFile(file->release());
}

common::Result<PackageFile> Folder::open_package(const std::string& name) const {
    // The folder is held without sharing its deletion, so this path still leads into it;
    // the file itself is opened without sharing writes or its deletion.
    return PackageFile::open(path_ / common::win::widen(name));
}

bool Folder::is_at(const fs::path& path) const {
    HANDLE named =
        open_entry(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    if (named == INVALID_HANDLE_VALUE) return false;
    const OwnedHandle held_named = owned(named);
    const auto theirs = info_of(named);
    const auto ours = info_of(reinterpret_cast<HANDLE>(handle_.get()));
    return theirs && ours && !is_reparse_point(theirs->dwFileAttributes) &&
           theirs->dwVolumeSerialNumber == ours->dwVolumeSerialNumber &&
           theirs->nFileIndexHigh == ours->nFileIndexHigh && theirs->nFileIndexLow == ours->nFileIndexLow;
}

bool Folder::holds_regular_file(const std::string& name) const {
    const DWORD attributes = ::GetFileAttributesW(wide(path_ / common::win::widen(name)).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !is_folder(attributes) && !is_reparse_point(attributes);
}

std::optional<Folder> Folder::open_folder(const std::string& name) const {
    const fs::path path = path_ / common::win::widen(name);
    auto held = hold_folder(path);
    if (!held) return std::nullopt;
    return Folder(held->release(), path);
}

std::optional<std::vector<std::string>> Folder::list() const {
    auto entries = entries_of(path_);
    if (!entries) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(common::win::narrow(e.name));
    return names;
}

common::Result<Folder> make_private_folder(const fs::path& path) {
    const std::string name = common::path_to_utf8(path.filename());
    if (name.empty() || name == "." || name == "..") return common::make_error("not a folder name");
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    auto parent = hold_folder(path.parent_path());
    if (!parent) return parent.error_value();
    remove_own_entry(path);
    common::win::OwnerOnlySecurity security;
    if (!security.ok()) return last_error();
    if (!::CreateDirectoryW(wide(path).c_str(), security.attributes())) return last_error();
    auto held = hold_folder(path);
    if (!held) return held.error_value();
    return Folder(held->release(), path);
}

common::Result<NewFolder> make_unforeseeable_private_folder(const fs::path& parent, const std::string& prefix) {
    if (prefix.find_first_of("/\\") != std::string::npos) return common::make_error("not a folder name");
    std::error_code ec;
    fs::create_directories(parent, ec);
    common::win::OwnerOnlySecurity security;
    if (!security.ok()) return last_error();
    for (int attempt = 0;; ++attempt) {
        const fs::path path = parent / common::win::widen(prefix + common::random_hex(3));
        // CreateDirectoryW fails on any existing name: nobody's folder is taken over.
        if (!::CreateDirectoryW(wide(path).c_str(), security.attributes())) {
            if (::GetLastError() == ERROR_ALREADY_EXISTS && attempt < 100) continue;
            return last_error();
        }
        auto held = hold_folder(path);
        if (!held) {
            auto error = held.error_value();
            ::RemoveDirectoryW(wide(path).c_str());
            return error;
        }
        return NewFolder{path, Folder(held->release(), path)};
    }
}

bool remove_own_folder(const fs::path& path) { return remove_own_entry(path); }

std::string process_id_text() { return std::to_string(::GetCurrentProcessId()); }

common::Result<void> write_new_file(const fs::path& path, std::string_view content) {
    common::win::OwnerOnlySecurity security;
    if (!security.ok()) return last_error();
    auto file = open_output(path, OPEN_ALWAYS, security.attributes());
    if (!file) return file.error_value();
    auto written = write_all(native(*file), content.data(), content.size());
    auto closed = file->close();
    return written ? closed : written;
}

void remove_stale_own_folders(const fs::path& folder, std::string_view prefix, fs::file_time_type cut_off) {
    auto entries = entries_of(folder);
    if (!entries) return;
    for (const auto& e : *entries) {
        const std::string name = common::win::narrow(e.name);
        if (!name.starts_with(prefix) || !is_folder(e.attributes) || is_reparse_point(e.attributes)) continue;
        if (!(file_time(e.written) < cut_off)) continue;
        remove_own_entry(folder / e.name);
    }
}

}  // namespace nimbra::platform
