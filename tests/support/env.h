// Setting and removing this process's environment variables in tests, alike on every system
// (on Windows both the C runtime's copy, which getenv reads, and the system's).
#pragma once

#include <optional>
#include <string>

namespace test_support {

// The variable's value as UTF-8 (on Windows from the system's UTF-16 block), or nothing.
std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

}  // namespace test_support
