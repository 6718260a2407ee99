// Environment variables set or removed for one test and restored afterwards.
#pragma once

#include "support/env.h"

#include <map>
#include <optional>
#include <string>

namespace test_support {

class ScopedEnv {
public:
    // A value sets the variable, nothing removes it.
    explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& changes) {
        for (const auto& [name, value] : changes) {
            saved_[name] = get_env(name);
            apply(name, value);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) apply(name, value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) set_env(name, *value);
        else unset_env(name);
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace test_support
