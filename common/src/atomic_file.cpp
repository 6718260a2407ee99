#include "common/atomic_file.h"

#include "common/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace common {
namespace {

Error os_error(std::string_view what, const std::filesystem::path& path, int err) {
    return make_error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   AtomicWriteOptions options) {
    auto tmp = path;
    tmp += ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode);
    if (fd < 0) return os_error("create", tmp, errno);
    // O_CREAT's mode is filtered by the umask and ignored for an existing file; set it exactly.
    if (::fchmod(fd, options.mode) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return os_error("chmod", tmp, err);
    }
    if (int err = write_all(fd, bytes)) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return os_error("write", tmp, err);
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return os_error("flush", tmp, err);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return os_error("close", tmp, err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return os_error("rename", path, err);
    }
    return {};
}

}  // namespace common
