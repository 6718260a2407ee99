#include "platform/account.h"

#include "common/text.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace nimbra::platform {

bool runs_as_administrator() { return ::geteuid() == 0; }

bool outside_any_login() {
    // The kernel keeps (uid_t)-1 there for processes that no login session started.
    std::ifstream in("/proc/self/loginuid");
    std::string value;
    if (!in || !std::getline(in, value)) return true;
    return common::trim_ascii_space(value) == "4294967295";
}

common::Result<FileAccess> file_access(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        int err = errno;
        return common::make_error(std::strerror(err), std::to_string(err));
    }
    return FileAccess{st.st_uid == 0, (st.st_mode & (S_IWGRP | S_IWOTH)) != 0};
}

}  // namespace nimbra::platform
