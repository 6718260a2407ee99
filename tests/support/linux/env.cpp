#include "support/env.h"

#include <cstdlib>

namespace test_support {

std::optional<std::string> get_env(const std::string& name) {
    const char* value = ::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace test_support
