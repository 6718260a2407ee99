// An environment for unit tests: a table in place of the process's variables.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace test_support {

inline std::function<std::optional<std::string>(const char*)> fake_env(std::map<std::string, std::string> env) {
    return [env = std::move(env)](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace test_support
