#include "platform/update_files.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace nimbra::platform {
namespace {

common::Error system_error(int error) { return common::make_error(std::system_category().message(error)); }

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

std::mutex executable_mutex;
std::function<common::Result<std::filesystem::path>()> executable_override;

}  // namespace

OwnedHandle& OwnedHandle::operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}
OwnedHandle::~OwnedHandle() {
    if (fd_ >= 0) ::close(fd_);
}
int OwnedHandle::release() { return std::exchange(fd_, -1); }
common::Result<void> OwnedHandle::close() {
    // Linux frees the descriptor even when close reports EINTR: never retried.
    if (::close(release()) != 0 && errno != EINTR) return system_error(errno);
    return {};
}

common::Result<PackageFile> PackageFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    return PackageFile(fd);
}

common::Result<std::size_t> PackageFile::read(void* into, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(handle_.get(), into, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return system_error(errno);
    }
}

common::Result<void> OutputFile::write(const void* data, std::size_t size) {
    return write_all(handle_.get(), data, size);
}

common::Result<Folder> Folder::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    return Folder(fd);
}

common::Result<Folder> Folder::make_folder(const std::string& name) const {
    if (::mkdirat(fd(), name.c_str(), 0755) != 0 && errno != EEXIST) return system_error(errno);
    const int child = ::openat(fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) return system_error(errno);
    return Folder(child);
}

common::Result<OutputFile> Folder::create_file(const std::string& name) const {
    // The package's programs must run once they are swapped in; nothing of the archive's
    // own modes is taken over.
    const int child = ::openat(fd(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (child < 0) return system_error(errno);
    return OutputFile(child);
}

bool Folder::holds_regular_file(const std::string& name) const {
    struct stat st {};
    return ::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::optional<Folder> Folder::open_folder(const std::string& name) const {
    const int child = ::openat(fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) return std::nullopt;
    return Folder(child);
}

std::optional<std::vector<std::string>> Folder::list() const {
    // A descriptor of its own: the listing owns and closes it.
    const int child = ::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

common::Result<std::filesystem::path> running_executable() {
    {
        std::lock_guard lock(executable_mutex);
        if (executable_override) return executable_override();
    }
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return common::make_error(ec.message());
    return path;
}

ScopedRunningExecutable::ScopedRunningExecutable(std::function<common::Result<std::filesystem::path>()> lookup) {
    std::lock_guard lock(executable_mutex);
    previous_ = std::exchange(executable_override, std::move(lookup));
}
ScopedRunningExecutable::~ScopedRunningExecutable() {
    std::lock_guard lock(executable_mutex);
    executable_override = std::move(previous_);
}

std::string process_id_text() { return std::to_string(::getpid()); }

common::Result<void> write_new_file(const std::filesystem::path& path, std::string_view content) {
    OwnedHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return system_error(errno);
    auto written = write_all(file.get(), content.data(), content.size());
    auto closed = file.close();
    return written ? closed : written;
}

}  // namespace nimbra::platform
