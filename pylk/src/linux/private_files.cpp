#include "platform/private_files.h"

#include "common/linux/fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pylk::platform {
namespace {

using common::system_error;

}  // namespace

common::Result<void> create_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (part == "/" || part.empty()) continue;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return system_error(err == EEXIST ? ENOTDIR : err);
    }
    return {};
}

common::Result<void> write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
    // O_EXCL: never write into a file (or through a link) that someone else prepared.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return system_error(errno);
    auto fail = [&](int err) -> common::Result<void> {
        ::close(fd);
        ::unlink(path.c_str());
        return system_error(err);
    };
    // The umask can only take bits away from 0600; make it exact all the same.
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    if (int err = common::write_all(fd, bytes)) return fail(err);
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return system_error(err);
    }
    return {};
}

}  // namespace pylk::platform
