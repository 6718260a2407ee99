#include "platform/files.h"

#include "common/linux/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pylk::platform {
namespace {

using common::system_error;

FileInfo info_of(const struct stat& st) {
    FileInfo info;
    if (S_ISREG(st.st_mode)) {
        info.kind = FileKind::regular;
    } else if (S_ISDIR(st.st_mode)) {
        info.kind = FileKind::folder;
    } else if (S_ISLNK(st.st_mode)) {
        info.kind = FileKind::link;
    }
    info.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    info.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return info;
}

class PosixFile final : public OpenFile {
public:
    explicit PosixFile(int fd) : fd_(fd) {}
    ~PosixFile() override {
        if (fd_ >= 0) ::close(fd_);
    }

    common::Result<std::size_t> read(void* data, std::size_t size) override {
        for (;;) {
            ssize_t n = ::read(fd_, data, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return system_error(errno);
        }
    }

    common::Result<void> write_all(const void* data, std::size_t size) override {
        auto* p = static_cast<const char*>(data);
        while (size > 0) {
            ssize_t n = ::write(fd_, p, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return system_error(errno);
            if (n == 0) return common::make_error("the file system accepted no bytes");
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return {};
    }

    common::Result<void> close() override {
        int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return system_error(errno);
        return {};
    }

private:
    int fd_;
};

}  // namespace

common::Result<OpenedForReading> open_for_reading(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    auto file = std::make_unique<PosixFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return system_error(errno);
    return OpenedForReading{std::move(file), info_of(st)};
}

common::Result<std::unique_ptr<OpenFile>> create_new_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return system_error(errno);
    return std::unique_ptr<OpenFile>(std::make_unique<PosixFile>(fd));
}

std::optional<FileInfo> file_info(const std::filesystem::path& path, bool follow) {
    struct stat st {};
    int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return std::nullopt;
    return info_of(st);
}

common::Result<bool> make_folder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    if (errno == EEXIST) return false;
    return system_error(errno);
}

common::Result<bool> move_no_replace_by_link(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        return system_error(errno);
    }
    ::unlink(from.c_str());
    return true;
}

common::Result<bool> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return move_no_replace_by_link(from, to);
    return system_error(errno);
}

bool remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

common::Result<std::vector<std::string>> folder_names(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int err = errno;
        ::close(fd);
        return system_error(err);
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

bool path_separator(char c) { return c == '/'; }

// Only "/" and NUL are special to the kernel, and the callers refuse both.
bool plain_name(std::string_view) { return true; }

}  // namespace pylk::platform
