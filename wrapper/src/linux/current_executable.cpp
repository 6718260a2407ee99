#include "platform/child_process.h"

namespace nimbra::platform {

std::optional<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

}  // namespace nimbra::platform
