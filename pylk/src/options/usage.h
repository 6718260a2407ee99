#pragma once

#include <string>

namespace pylk {

inline constexpr const char* version = "0.4.1";
// The default listen address; also printed in the usage text.
inline constexpr const char* default_addr = "127.0.0.1";

std::string version_line();
std::string usage_text();

}  // namespace pylk
