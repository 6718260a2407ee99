#include "login/login.h"

#include "common/base64.h"
#include "common/log.h"
#include "common/random.h"
#include "common/text.h"
#include "platform/system.h"
#include "server/query.h"

#include <array>

namespace pylk {
namespace {

constexpr std::array<std::string_view, 7> public_paths = {"/mic.js",    "/healthz",     "/audio.js",   "/client.js",
                                                          "/worker.js", "/favicon.ico", "/inter.woff2"};

constexpr std::string_view refusal_body =
    "pylk needs its password: open the link pylk printed when it started, sign in when the browser asks, or send "
    "Authorization: Bearer <password>";

bool check_authorization(const AuthSettings& settings, std::string_view value) {
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (!((u >= 32 && u <= 126) || u == '\t')) return false;
    }
    value = common::trim_ascii_space(value);
    auto space = value.find(' ');
    if (space == std::string_view::npos) return false;
    std::string_view scheme = value.substr(0, space);
    std::string_view credentials = common::trim_ascii_space(value.substr(space + 1));
    if (common::iequals_ascii(scheme, "Basic")) {
        auto decoded = common::decode_base64_canonical(credentials);
        if (!decoded || !common::is_valid_utf8(*decoded)) return false;
        auto colon = decoded->find(':');
        if (colon == std::string::npos) return false;
        std::string_view user = std::string_view(*decoded).substr(0, colon);
        std::string_view password = std::string_view(*decoded).substr(colon + 1);
        bool user_ok = !settings.user || common::constant_time_equals(user, *settings.user);
        bool password_ok = common::constant_time_equals(password, settings.password);
        return user_ok && password_ok;
    }
    if (common::iequals_ascii(scheme, "Bearer")) return common::constant_time_equals(credentials, settings.password);
    return false;
}

}  // namespace

std::shared_ptr<const AuthSettings> auth_settings(const Options& options, const EnvLookup& env) {
    // A value other than a true or false word keeps sign-in on, with a warning.
    auto enabled = option_safe_flag(options, "enable-basic-auth", true, true, "keeping sign-in on");
    if (enabled.warning) common::log::get("pylk::login")->warn("{}", *enabled.warning);
    if (!enabled.value) return nullptr;

    std::optional<std::string> source = options.option_text("basic-auth-password");
    if (!source) source = utf8_env(env, "PYLK_PASSWORD");
    if (!source) source = utf8_env(env, "PYLK_BASIC_AUTH_PASSWORD");

    auto settings = std::make_shared<AuthSettings>();
    if (!source || source->empty()) {
        settings->password = common::random_hex(16);
        settings->generated = true;
    } else {
        settings->password = std::move(*source);
    }
    if (auto user = options.option_text("basic-auth-user"); user && !user->empty()) settings->user = std::move(user);
    return settings;
}

std::shared_ptr<const AuthSettings> auth_settings(const Options& options) {
    return auth_settings(options, [](const char* name) { return platform::environment_variable(name); });
}

bool carries_password(const AuthSettings& settings, std::string_view target, const http::Fields& headers) {
    auto authorization = headers.find(boost::beast::http::field::authorization);
    if (authorization != headers.end() && check_authorization(settings, authorization->value())) return true;

    auto q = target.find('?');
    if (q == std::string_view::npos) return false;
    auto token = http::query_param(target.substr(q + 1), "token");
    return token && common::constant_time_equals(*token, settings.password);
}

bool check_login(const AuthSettings& settings, std::string_view target, const http::Fields& headers) {
    std::string_view path = target.substr(0, target.find('?'));
    if (path.empty()) path = "/";
    for (auto p : public_paths)
        if (path == p) return true;
    return carries_password(settings, target, headers);
}

http::Layer login_middleware(std::shared_ptr<const AuthSettings> settings) {
    return [settings](http::Handler next) -> http::Handler {
        return [settings, next](http::Request& request) -> http::asio::awaitable<http::Response> {
            // A request that proves the password makes its connection a viewer's, also on a
            // public path (the tunnel sends the password with every request).
            if (request.standing && !request.standing->signed_in() &&
                carries_password(*settings, request.target, request.headers))
                request.standing->sign_in();
            if (check_login(*settings, request.target, request.headers)) co_return co_await next(request);
            auto log = common::log::get("pylk::login");
            if (log->should_log(spdlog::level::debug)) log->debug("no password: {} {}", request.method, request.path());
            auto response = http::text_response(401, "text/plain; charset=utf-8", std::string(refusal_body));
            response.headers.set(boost::beast::http::field::www_authenticate, R"(Basic realm="pylk", charset="UTF-8")");
            co_return response;
        };
    };
}

http::Layer everyone_signed_in() {
    return [](http::Handler next) -> http::Handler {
        return [next](http::Request& request) -> http::asio::awaitable<http::Response> {
            if (request.standing && !request.standing->signed_in()) request.standing->sign_in();
            co_return co_await next(request);
        };
    };
}

}  // namespace pylk
