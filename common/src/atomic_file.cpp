#include "common/atomic_file.h"

#include "common/file.h"
#include "common/random.h"

#include <cerrno>
#include <cstring>
#include <string>

#ifdef _WIN32
#error "the Windows write-then-rename comes with the Windows build"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace common {
namespace {

Error os_error(std::string_view what, const std::filesystem::path& path, int err) {
    return make_error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

// A fresh name beside `path` that nobody can predict, so no one can prepare a file
// or a link under it beforehand.
std::filesystem::path temporary_name(const std::filesystem::path& path) {
    auto tmp = path;
    tmp += ".tmp." + random_hex(8);
    return tmp;
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   AtomicWriteOptions options) {
    std::filesystem::path tmp;
    int fd = -1;
    // O_EXCL|O_NOFOLLOW: never write into a file or through a link that someone else
    // planted; a name taken by chance is simply drawn again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        tmp = temporary_name(path);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode & 07777);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return os_error("create", tmp, errno);
    auto fail = [&](std::string_view step, const std::filesystem::path& named, int err) -> Result<void> {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return os_error(step, named, err);
    };
    // O_CREAT's mode is filtered by the umask; set it exactly before any byte is written.
    if (::fchmod(fd, options.mode & 07777) != 0) return fail("chmod", tmp, errno);
    if (int err = write_all(fd, bytes)) return fail("write", tmp, err);
    if (::fsync(fd) != 0) return fail("flush", tmp, errno);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail("close", tmp, errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", path, errno);
    return {};
}

}  // namespace common
