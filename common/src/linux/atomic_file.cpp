#include "common/atomic_file.h"

#include "atomic_file_parts.h"
#include "common/linux/fd.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common {

AtomicWriteResult write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                        AtomicWriteOptions options) {
    using Step = AtomicWriteResult::Step;
    std::lock_guard turn(atomic_file_parts::lock_for(path));
    std::filesystem::path tmp;
    int fd = -1;
    // O_EXCL|O_NOFOLLOW: never write into a file or through a link that someone else
    // planted; a name taken by chance is simply drawn again.
    for (int attempt = 0; attempt < atomic_file_parts::name_attempts; ++attempt) {
        tmp = atomic_file_parts::temporary_name(path);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode & 07777);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        int err = errno;
        return {Step::write, tmp, err, "create " + tmp.string() + ": " + std::strerror(err)};
    }
    auto fail = [&](Step step, std::string_view what, const std::filesystem::path& named, int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return AtomicWriteResult(step, named, err,
                                 std::string(what) + " " + named.string() + ": " + std::strerror(err));
    };
    // O_CREAT's mode is filtered by the umask; set it exactly before any byte is written.
    if (::fchmod(fd, options.mode & 07777) != 0) return fail(Step::write, "chmod", tmp, errno);
    if (int err = write_all(fd, bytes)) return fail(Step::write, "write", tmp, err);
    if (options.owner &&
        ::fchown(fd, static_cast<uid_t>(options.owner->user),
                 options.owner->group ? static_cast<gid_t>(*options.owner->group) : static_cast<gid_t>(-1)) != 0)
        return fail(Step::write, "chown", tmp, errno);
    if (::fsync(fd) != 0) return fail(Step::write, "flush", tmp, errno);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(Step::write, "close", tmp, errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Step::rename, "rename", path, errno);
    return {};
}

}  // namespace common
