#include "platform/update_files.h"

#include "common/linux/fd.h"
#include "linux/owned_fd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <chrono>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace nimbra::platform {
namespace {

using common::system_error;

common::Result<void> write_all(int fd, const void* data, std::size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Empties the folder open at `fd`, descending only into real folders: each entry goes through
// unlinkat on the folder's own descriptor, so a link is removed, never followed.
bool empty_folder(int fd, int depth) {
    if (depth > 256) return false;
    const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return false;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    bool all = true;
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            all = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                all = false;
                continue;
            }
            all = empty_folder(child, depth + 1) && all;
            ::close(child);
            if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) all = false;
        } else if (::unlinkat(fd, name.c_str(), 0) != 0) {
            all = false;
        }
    }
    return all;
}

// Removes `name` below `parent` when it is a real folder of this user. Whether nothing of
// that name is left.
bool remove_own_entry(int parent, const std::string& name) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    const int child = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) return false;
    // The folder opened must be the one looked at, and still ours.
    struct stat opened {};
    const bool same = ::fstat(child, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
                      opened.st_uid == ::geteuid();
    if (same) empty_folder(child, 0);
    ::close(child);
    return same && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

common::Result<void> OwnedHandle::close_native(std::intptr_t native) {
    // Linux frees the descriptor even when close reports EINTR: never retried.
    if (::close(static_cast<int>(native)) != 0 && errno != EINTR) return system_error(errno);
    return {};
}

common::Result<PackageFile> PackageFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    return PackageFile(fd);
}

PackageFile::~PackageFile() {
    if (fd_ >= 0) ::close(fd_);
}

common::Result<std::size_t> PackageFile::read(void* into, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, into, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return system_error(errno);
    }
}

common::Result<void> OutputFile::write(const void* data, std::size_t size) {
    return write_all(fd(handle_), data, size);
}

common::Result<Folder> Folder::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    return Folder(fd, path);
}

common::Result<Folder> Folder::make_folder(const std::string& name) const {
    if (::mkdirat(fd(handle_), name.c_str(), 0755) != 0 && errno != EEXIST) return system_error(errno);
    const int child = ::openat(fd(handle_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) return system_error(errno);
    return Folder(child, path_ / name);
}

common::Result<OutputFile> Folder::create_file(const std::string& name) const {
    // The package's programs must run once they are swapped in; nothing of the archive's
    // own modes is taken over.
    const int child = ::openat(fd(handle_), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (child < 0) return system_error(errno);
    return OutputFile(child);
}

common::Result<OutputFile> Folder::create_private_file(const std::string& name) const {
    const int child = ::openat(fd(handle_), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (child < 0) return system_error(errno);
    return OutputFile(child);
}

common::Result<PackageFile> Folder::open_package(const std::string& name) const {
    const int child = ::openat(fd(handle_), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) return system_error(errno);
    return PackageFile(child);
}

bool Folder::is_at(const std::filesystem::path& path) const {
    struct stat held {
    }, named{};
    return ::fstat(fd(handle_), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && S_ISDIR(named.st_mode) &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool Folder::holds_regular_file(const std::string& name) const {
    struct stat st {};
    return ::fstatat(fd(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::optional<Folder> Folder::open_folder(const std::string& name) const {
    const int child = ::openat(fd(handle_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) return std::nullopt;
    return Folder(child, path_ / name);
}

std::optional<std::vector<std::string>> Folder::list() const {
    // A descriptor of its own: the listing owns and closes it.
    const int child = ::openat(fd(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (child < 0) return std::nullopt;
    DIR* dir = ::fdopendir(child);
    if (!dir) {
        ::close(child);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

common::Result<Folder> make_private_folder(const std::filesystem::path& path) {
    const auto parent_path = path.parent_path();
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return common::make_error("not a folder name");
    std::error_code ec;
    std::filesystem::create_directories(parent_path, ec);
    const int parent = ::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return system_error(errno);
    OwnedHandle held(parent);
    remove_own_entry(parent, name);
    if (::mkdirat(parent, name.c_str(), 0700) != 0) return system_error(errno);
    const int child = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) return system_error(errno);
    return Folder(child, path);
}

common::Result<NewFolder> make_unforeseeable_private_folder(const std::filesystem::path& parent,
                                                            const std::string& prefix) {
    if (prefix.find('/') != std::string::npos) return common::make_error("not a folder name");
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    std::string name = (parent / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(name.data())) return system_error(errno);
    const int made = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (made < 0) {
        const int error = errno;
        ::rmdir(name.c_str());
        return system_error(error);
    }
    return NewFolder{std::filesystem::path(name), Folder(made, name)};
}

bool remove_own_folder(const std::filesystem::path& path) {
    const int parent = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return false;
    OwnedHandle held(parent);
    return remove_own_entry(parent, path.filename().string());
}

std::string process_id_text() { return std::to_string(::getpid()); }

common::Result<void> write_new_file(const std::filesystem::path& path, std::string_view content) {
    const int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened < 0) return system_error(errno);
    OwnedHandle file(opened);
    auto written = write_all(opened, content.data(), content.size());
    auto closed = file.close();
    return written ? closed : written;
}

void remove_stale_own_folders(const std::filesystem::path& folder, std::string_view prefix,
                              std::filesystem::file_time_type cut_off) {
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return;
    OwnedHandle dir(folder_fd);
    const int listing = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* stream = ::fdopendir(listing);
    if (!stream) {
        ::close(listing);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(stream)) {
        const std::string_view name = e->d_name;
        if (name.starts_with(prefix)) names.emplace_back(name);
    }
    ::closedir(stream);
    // The cut-off in the clock the file system reports.
    const auto cut_off_system = std::chrono::file_clock::to_sys(cut_off);
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        const auto written =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (!(written < cut_off_system)) continue;
        remove_own_entry(folder_fd, name);
    }
}

}  // namespace nimbra::platform
