// Proxy settings a test chooses: variables by their exact names and Internet Settings values.
#pragma once

#include "proxy_connect/proxy.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::proxy_connect::test {

// A name mapped to nullopt holds something that is not Unicode.
class FakeEnvironment final : public platform::Environment {
public:
    std::map<std::string, std::optional<std::string>, std::less<>> vars;
    mutable std::vector<std::string> asked;
    platform::EnvValue get(std::string_view name) const override {
        asked.emplace_back(name);
        auto it = vars.find(name);
        if (it == vars.end()) return platform::EnvValue::unset();
        if (!it->second) return {platform::EnvValue::State::not_unicode, {}};
        return platform::EnvValue::of(*it->second);
    }
};

class FakeSettings final : public platform::InternetSettings {
public:
    std::map<std::string, platform::SettingsValue, std::less<>> values;
    mutable int reads = 0;
    std::optional<platform::SettingsValue> read(std::string_view name) const override {
        ++reads;
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace nimbra::proxy_connect::test
