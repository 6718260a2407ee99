// The shared folder's file calls on Windows. Links, junctions and other reparse points are
// opened as themselves, never followed, so nothing leads out of the shared folder.
#include "platform/files.h"

#include "common/win/text.h"

#include <windows.h>

namespace pylk::platform {
namespace {

using common::win::system_error;

std::wstring wide(const std::filesystem::path& path) { return common::win::extended_path(path); }

// FILETIME counts 100 ns steps since 1601-01-01 UTC.
std::int64_t unix_ms(const FILETIME& t) {
    const auto ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    constexpr std::int64_t ticks_1601_to_1970 = 116444736000000000LL;
    const std::int64_t since_1970 = ticks - ticks_1601_to_1970;
    // Round towards minus infinity, as the POSIX side's seconds and nanoseconds do.
    return since_1970 >= 0 ? since_1970 / 10000 : -((-since_1970 + 9999) / 10000);
}

FileInfo info_of(DWORD attributes, DWORD size_high, DWORD size_low, const FILETIME& written) {
    FileInfo info;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) info.kind = FileKind::link;
    else if (attributes & FILE_ATTRIBUTE_DIRECTORY) info.kind = FileKind::folder;
    else if (attributes & FILE_ATTRIBUTE_DEVICE) info.kind = FileKind::other;
    else info.kind = FileKind::regular;
    info.size = info.kind == FileKind::regular ? (static_cast<std::uint64_t>(size_high) << 32) | size_low : 0;
    info.mtime_ms = unix_ms(written);
    return info;
}

std::optional<FileInfo> info_of_handle(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION i{};
    if (!::GetFileInformationByHandle(h, &i)) return std::nullopt;
    FileInfo info = info_of(i.dwFileAttributes, i.nFileSizeHigh, i.nFileSizeLow, i.ftLastWriteTime);
    // A named pipe or a console opened by name is no file to serve.
    if (::GetFileType(h) != FILE_TYPE_DISK) info.kind = FileKind::other;
    return info;
}

class WindowsFile final : public OpenFile {
public:
    explicit WindowsFile(HANDLE h) : handle_(h) {}
    ~WindowsFile() override {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }

    common::Result<std::size_t> read(void* data, std::size_t size) override {
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD n = 0;
        if (!::ReadFile(handle_, data, chunk, &n, nullptr)) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_HANDLE_EOF) return std::size_t{0};
            return system_error(err);
        }
        return static_cast<std::size_t>(n);
    }

    common::Result<void> write_all(const void* data, std::size_t size) override {
        auto* p = static_cast<const char*>(data);
        while (size > 0) {
            const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
            DWORD n = 0;
            if (!::WriteFile(handle_, p, chunk, &n, nullptr)) return system_error(::GetLastError());
            if (n == 0) return common::make_error("the file system accepted no bytes");
            p += n;
            size -= n;
        }
        return {};
    }

    common::Result<void> close() override {
        HANDLE h = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        if (h != INVALID_HANDLE_VALUE && !::CloseHandle(h)) return system_error(::GetLastError());
        return {};
    }

private:
    HANDLE handle_;
};

}  // namespace

common::Result<OpenedForReading> open_for_reading(const std::filesystem::path& path) {
    // OPEN_REPARSE_POINT: a link or junction in the last component is opened as itself (and
    // then refused by its kind); BACKUP_SEMANTICS lets a folder open, to be refused the same way.
    HANDLE h = ::CreateFileW(
        wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
        nullptr);
    if (h == INVALID_HANDLE_VALUE) return system_error(::GetLastError());
    auto file = std::make_unique<WindowsFile>(h);
    auto info = info_of_handle(h);
    if (!info) return system_error(::GetLastError());
    return OpenedForReading{std::move(file), *info};
}

common::Result<std::unique_ptr<OpenFile>> create_new_file(const std::filesystem::path& path) {
    // CREATE_NEW fails for any existing name, a dangling link included.
    HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return system_error(::GetLastError());
    return std::unique_ptr<OpenFile>(std::make_unique<WindowsFile>(h));
}

std::optional<FileInfo> file_info(const std::filesystem::path& path, bool follow) {
    if (!follow) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!::GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
        return info_of(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
    }
    HANDLE h = ::CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    auto info = info_of_handle(h);
    ::CloseHandle(h);
    return info;
}

common::Result<bool> make_folder(const std::filesystem::path& path) {
    if (::CreateDirectoryW(wide(path).c_str(), nullptr)) return true;
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
    return system_error(err);
}

common::Result<bool> move_no_replace_by_link(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!::CreateHardLinkW(wide(to).c_str(), wide(from).c_str(), nullptr)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
        return system_error(err);
    }
    ::DeleteFileW(wide(from).c_str());
    return true;
}

common::Result<bool> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING a taken name fails the move: nothing is replaced.
    if (::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
    return system_error(err);
}

bool remove_file(const std::filesystem::path& path) { return ::DeleteFileW(wide(path).c_str()) != 0; }

common::Result<std::vector<std::string>> folder_names(const std::filesystem::path& folder) {
    WIN32_FIND_DATAW found{};
    HANDLE find = ::FindFirstFileExW(wide(folder / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};  // an empty drive root
        return system_error(err);
    }
    std::vector<std::string> names;
    do {
        std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        names.push_back(common::win::narrow(name));
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
    return names;
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::GetCurrentProcessId()); }

bool path_separator(char c) { return c == '/' || c == '\\'; }

bool plain_name(std::string_view name) {
    if (name.empty()) return false;
    // ":" opens a drive or a stream; the others Windows allows in no name at all.
    for (unsigned char c : name)
        if (c < 0x20 || std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) return false;
    // The Win32 layer drops these, so "a." would name "a"; through "\\?\" it would not.
    if (name.back() == '.' || name.back() == ' ') return false;
    // Device names count whatever follows their first dot ("nul.txt") and whatever their
    // case, and with blanks before that dot.
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    std::string upper(stem);
    for (auto& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (upper == device) return false;
    if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
        const std::string_view number = std::string_view(upper).substr(3);
        // A digit, or superscript one, two or three (U+00B9, U+00B2, U+00B3).
        if ((number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
            number == "\xC2\xB2" || number == "\xC2\xB3")
            return false;
    }
    return true;
}

}  // namespace pylk::platform
