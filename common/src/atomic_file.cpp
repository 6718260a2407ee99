#include "atomic_file_parts.h"

#include "common/path_text.h"
#include "common/random.h"

#include <array>
#include <functional>
#include <string>

namespace common::atomic_file_parts {

std::filesystem::path temporary_name(const std::filesystem::path& path) {
    auto tmp = path;
    tmp += path_from_utf8(".tmp." + random_hex(8));
    return tmp;
}

std::mutex& lock_for(const std::filesystem::path& path) {
    static std::array<std::mutex, 64> locks;
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    const auto& key = ec ? path : absolute;
    return locks[std::hash<std::filesystem::path::string_type>{}(key.lexically_normal().native()) % locks.size()];
}

}  // namespace common::atomic_file_parts
