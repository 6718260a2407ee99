// Paths to and from UTF-8 text, alike on every system. A plain std::string becomes a path
// through the C library's locale on Windows (so "ä" would turn into two other letters),
// while path::string() gives UTF-8 there and throws on a name that is not valid UTF-16.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace common {

// Text that is not valid UTF-8 keeps its bytes where the system names files by bytes
// (Linux) and becomes U+FFFD where it names them in UTF-16 (Windows); never throws.
std::filesystem::path path_from_utf8(std::string_view utf8);

// The path's name as UTF-8 (for messages and JSON); a Windows name with an unpaired
// surrogate gets U+FFFD in its place; never throws.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace common
