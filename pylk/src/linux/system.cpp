#include "platform/system.h"

#include <cerrno>
#include <sched.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace pylk::platform {

unsigned processor_count() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 0;
}

unsigned usable_processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return processor_count();
    return static_cast<unsigned>(CPU_COUNT(&set));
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

std::optional<std::filesystem::path> local_app_data_folder() {
    // Relative values are ignored, as the XDG base directory rules ask.
    if (auto config = environment_variable("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/')
        return std::filesystem::path(*config);
    if (auto home = environment_variable("HOME"); home && !home->empty())
        return std::filesystem::path(*home) / ".config";
    return std::nullopt;
}

std::string_view os_name() { return "linux"; }

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace pylk::platform
