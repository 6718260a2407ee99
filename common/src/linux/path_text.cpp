#include "common/path_text.h"

#include "common/arguments.h"

namespace common {

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

std::vector<std::string> program_arguments(int argc, char** argv) {
    if (argc < 1 || !argv) return {};
    return {argv + 1, argv + argc};
}

}  // namespace common
