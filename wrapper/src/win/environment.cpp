#include "platform/environment.h"

#include "common/win/text.h"
#include "win/env_units.h"

namespace nimbra::platform {
namespace {

// Whether the units are well-formed UTF-16 (every surrogate in a pair).
bool is_valid_utf16(std::wstring_view units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        const wchar_t unit = units[i];
        if (unit >= 0xd800 && unit <= 0xdbff) {
            if (i + 1 == units.size() || units[i + 1] < 0xdc00 || units[i + 1] > 0xdfff) return false;
            ++i;
        } else if (unit >= 0xdc00 && unit <= 0xdfff) {
            return false;
        }
    }
    return true;
}

class ProcessEnvironment final : public Environment {
public:
    EnvValue get(std::string_view name) const override {
        auto value = win::environment_units(common::win::widen(name));
        if (!value) return EnvValue::unset();
        if (!is_valid_utf16(*value)) return {EnvValue::State::not_unicode, {}};
        return EnvValue::of(common::win::narrow(*value));
    }
};

}  // namespace

const Environment& process_environment() {
    static const ProcessEnvironment environment;
    return environment;
}

}  // namespace nimbra::platform
