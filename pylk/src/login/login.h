// Password sign-in: Basic, Bearer or the "token" query parameter.
#pragma once

#include "http/http.h"
#include "http/router.h"
#include "options/options.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pylk {

struct AuthSettings {
    std::string password;             // never empty
    std::optional<std::string> user;  // a Basic sign-in must give it; none: any user
    bool generated = false;           // made up at start-up
};

// None when sign-in is off. The password: --basic-auth-password, else PYLK_PASSWORD,
// else PYLK_BASIC_AUTH_PASSWORD (a value that is not UTF-8 counts as unset); when the
// deciding source is empty or none is present, 16 random bytes as 32 hex digits.
std::shared_ptr<const AuthSettings> auth_settings(const Options& options, const EnvLookup& env);
std::shared_ptr<const AuthSettings> auth_settings(const Options& options);

// True when the request may pass: a public path, a matching authorization header,
// or the right "token" in the query.
bool check_login(const AuthSettings& settings, std::string_view target, const http::Fields& headers);

// True when the request proves the password (its authorization header or its "token"),
// whatever its path.
bool carries_password(const AuthSettings& settings, std::string_view target, const http::Fields& headers);

// The layer that answers 401 with a Basic challenge for refused requests.
http::Layer login_middleware(std::shared_ptr<const AuthSettings> settings);

// The layer in its place when sign-in is off: every request marks its connection signed
// in, as there is no password to tell a viewer by. Such connections never give way to
// others and no cap per address applies to them (see ConnectionLimits); only connections
// that have sent no request yet do.
http::Layer everyone_signed_in();

}  // namespace pylk
