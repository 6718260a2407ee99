// The process environment as the proxy settings read it: a variable that is not set, one
// whose value is not valid Unicode, and a value are three different answers. Names are taken
// exactly as given (on Linux "NO_PROXY" and "no_proxy" are two variables).
#pragma once

#include <string>
#include <string_view>

namespace nimbra::platform {

struct EnvValue {
    enum class State { unset, not_unicode, value };
    State state = State::unset;
    std::string text;  // UTF-8, only with State::value

    static EnvValue unset() { return {}; }
    static EnvValue of(std::string text) { return {State::value, std::move(text)}; }
};

class Environment {
public:
    virtual ~Environment() = default;
    virtual EnvValue get(std::string_view name) const = 0;
};

// This process's own environment, read afresh on every call.
const Environment& process_environment();

}  // namespace nimbra::platform
