#include "platform/environment.h"

#include "common/text.h"

#include <cstdlib>

namespace nimbra::platform {
namespace {

class ProcessEnvironment final : public Environment {
public:
    EnvValue get(std::string_view name) const override {
        std::string key(name);
        const char* value = std::getenv(key.c_str());
        if (!value) return EnvValue::unset();
        std::string text(value);
        if (!common::is_valid_utf8(text)) return {EnvValue::State::not_unicode, {}};
        return EnvValue::of(std::move(text));
    }
};

}  // namespace

const Environment& process_environment() {
    static const ProcessEnvironment environment;
    return environment;
}

}  // namespace nimbra::platform
