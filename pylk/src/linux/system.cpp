#include "platform/system.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace pylk::platform {

unsigned processor_count() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 0;
}

std::optional<std::string> environment_variable(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

common::Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return common::make_error(std::strerror(errno));
    std::filesystem::path out(resolved);
    std::free(resolved);
    return out;
}

std::string_view os_name() { return "linux"; }

}  // namespace pylk::platform
