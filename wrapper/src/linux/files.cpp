#include "platform/files.h"

#include "common/linux/fd.h"

#include <cerrno>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra::platform {

namespace fs = std::filesystem;

bool create_folders(const fs::path& folder) {
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (part.empty()) continue;
        // 0755 is narrowed by the creation mask, never widened: nobody but the owner can write.
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool folder_is_private(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::unique_ptr<NewFile> NewFile::create(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    return std::unique_ptr<NewFile>(new NewFile(fd));
}

NewFile::~NewFile() {
    if (native_ != closed) ::close(static_cast<int>(native_));
}

bool NewFile::write(std::span<const std::uint8_t> bytes) {
    if (native_ == closed) return false;
    return common::write_all(static_cast<int>(native_),
                             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) == 0;
}

bool NewFile::finish_executable() {
    if (native_ == closed) return false;
    const int fd = static_cast<int>(std::exchange(native_, closed));
    bool ok = ::fchmod(fd, 0755) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok;
}

bool remove_file(const fs::path& path) { return ::unlink(path.c_str()) == 0; }

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace nimbra::platform
