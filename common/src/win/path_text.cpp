#include "common/path_text.h"

#include "common/win/text.h"

namespace common {

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(win::widen(utf8)); }

std::string path_to_utf8(const std::filesystem::path& path) { return win::narrow(path.native()); }

}  // namespace common
