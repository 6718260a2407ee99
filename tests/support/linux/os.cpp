#include "support/os.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace test_support {

bool under_wine() { return false; }

std::string failure_text(Failure failure) {
    switch (failure) {
        case Failure::not_found:
            return std::strerror(ENOENT);
        case Failure::is_a_folder:
            return std::strerror(EISDIR);
        case Failure::not_a_folder:
            return std::strerror(ENOTDIR);
        case Failure::not_a_program:
            return std::strerror(EACCES);
    }
    return {};
}

std::optional<std::string> linux_tools_unavailable() { return std::nullopt; }

std::set<std::string> thread_names() {
    std::set<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    return names;
}

std::optional<std::string> symlinks_unavailable() { return std::nullopt; }

void open_to_everyone(const std::filesystem::path& path) {
    if (::chmod(path.c_str(), 0777) != 0)
        throw std::runtime_error(fmt::format("chmod {}: {}", path.string(), std::strerror(errno)));
}

void set_write_time(const std::filesystem::path& path, std::filesystem::file_time_type time) {
    std::filesystem::last_write_time(path, time);
}

std::size_t open_handle_count() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

void make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
    std::filesystem::create_symlink(target, link, ec);
    if (ec) throw std::runtime_error("symlink " + link.string() + ": " + ec.message());
}

std::string access_beyond_owner(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fmt::format("cannot read its mode: {}", std::strerror(errno));
    const unsigned mode = st.st_mode & 07777;
    const unsigned expected = S_ISDIR(st.st_mode) ? 0700 : 0600;
    return mode == expected ? std::string() : fmt::format("mode {:04o}", mode);
}

}  // namespace test_support
