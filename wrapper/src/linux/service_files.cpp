#include "platform/service_files.h"

#include "common/linux/fd.h"
#include "common/random.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra::platform {
namespace {

FileStep failed(int error) { return {error, std::strerror(error)}; }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

FileStep prepare_private_folder(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (part.empty()) continue;
        // The mode is narrowed by the creation mask, never widened; chmod below sets it exactly.
        if (::mkdir(partial.c_str(), 0755) == 0) {
            if (::chmod(partial.c_str(), 0755) != 0) return failed(errno);
        } else if (errno != EEXIST) {
            return failed(errno);
        }
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return failed(errno);
    if (!S_ISDIR(st.st_mode)) return {ENOTDIR, "kein Ordner"};
    if (st.st_uid != ::geteuid()) return {EPERM, "gehört Benutzer " + std::to_string(st.st_uid)};
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return {EPERM, "für andere beschreibbar"};
    return {};
}

FileStep copy_executable(const std::filesystem::path& from, const std::filesystem::path& to) {
    Fd source{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (source.fd < 0) return failed(errno);
    struct stat st {};
    if (::fstat(source.fd, &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return {EINVAL, from.string() + " ist keine Datei"};

    const auto temporary = to.parent_path() / ("." + to.filename().string() + ".tmp." + common::random_hex(8));
    Fd target{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)};
    if (target.fd < 0) return failed(errno);
    auto give_up = [&](int error) {
        ::unlink(temporary.c_str());
        return failed(error);
    };
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(source.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return give_up(errno);
        if (n == 0) break;
        if (const int err = common::write_all(target.fd, std::string_view(chunk, static_cast<std::size_t>(n)));
            err != 0)
            return give_up(err);
    }
    if (::fchmod(target.fd, 0755) != 0 || ::fsync(target.fd) != 0) return give_up(errno);
    const int fd = std::exchange(target.fd, -1);
    if (::close(fd) != 0) return give_up(errno);
    if (::rename(temporary.c_str(), to.c_str()) != 0) return give_up(errno);
    return {};
}

FileStep rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return failed(errno);
    return {};
}

FileStep remove_plain_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return failed(errno);
    return {};
}

}  // namespace nimbra::platform
