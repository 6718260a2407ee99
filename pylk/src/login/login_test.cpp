#include "login/login.h"

#include "common/base64.h"

#include "../../../tests/support/fake_env.h"
#include "../../../tests/support/sync.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using Env = std::map<std::string, std::string>;

pylk::EnvLookup env_of(std::map<std::string, std::string> env) { return test_support::fake_env(std::move(env)); }

bool is_hex32(const std::string& s) {
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(AuthSettings, WhichPasswordDecides) {
    struct Case {
        std::vector<std::string> args;
        Env env;
        std::optional<std::string> password;  // nullopt: made up
    };
    const Case cases[] = {
        {{}, {}, std::nullopt},
        {{"--basic-auth-password=opt"}, {{"PYLK_PASSWORD", "env"}}, "opt"},
        {{"--basic-auth-password="}, {{"PYLK_PASSWORD", "env"}}, std::nullopt},
        {{}, {{"PYLK_PASSWORD", "env"}, {"PYLK_BASIC_AUTH_PASSWORD", "basic"}}, "env"},
        {{}, {{"PYLK_PASSWORD", ""}, {"PYLK_BASIC_AUTH_PASSWORD", "basic"}}, std::nullopt},
        {{}, {{"PYLK_PASSWORD", "bad\xFF"}, {"PYLK_BASIC_AUTH_PASSWORD", "basic"}}, "basic"},
        {{}, {{"PYLK_BASIC_AUTH_PASSWORD", " spaced "}}, " spaced "},
    };
    for (const auto& c : cases) {
        auto s = pylk::auth_settings(pylk::Options::scan(c.args), env_of(c.env));
        ASSERT_TRUE(s);
        if (c.password) {
            EXPECT_EQ(s->password, *c.password);
            EXPECT_FALSE(s->generated);
        } else {
            EXPECT_TRUE(is_hex32(s->password)) << s->password;
            EXPECT_TRUE(s->generated);
        }
    }
}

TEST(AuthSettings, SwitchAndUser) {
    // Sign-in goes off only for a false word; anything unrecognised keeps it on.
    struct Case {
        const char* value;
        bool on;
    };
    const Case cases[] = {{"true", true}, {"TRUE", true}, {"on", true}, {"false", false}, {"False", false},
                          {"0", false},   {"OFF", false}, {"", true},   {"maybe", true},  {"n", true}};
    for (const auto& c : cases) {
        auto s = pylk::auth_settings(pylk::Options::scan({std::string("--enable-basic-auth=") + c.value}), env_of({}));
        EXPECT_EQ(s != nullptr, c.on) << c.value;
    }
    auto with_user = pylk::auth_settings(pylk::Options::scan({"--basic-auth-user=ann"}), env_of({}));
    EXPECT_EQ(with_user->user, "ann");
    auto empty_user = pylk::auth_settings(pylk::Options::scan({"--basic-auth-user="}), env_of({}));
    EXPECT_FALSE(empty_user->user);
}

TEST(CheckLogin, Table) {
    pylk::AuthSettings any{"s3cret:x", std::nullopt, false};
    pylk::AuthSettings ann{"s3cret:x", "ann", false};
    struct Case {
        const pylk::AuthSettings* settings;
        std::string target;
        std::optional<std::string> authorization;
        bool pass;
    };
    const Case cases[] = {
        {&any, "/healthz?x=1", std::nullopt, true},
        {&any, "/healthz/", std::nullopt, false},
        {&any, "/Healthz", std::nullopt, false},
        {&any, "/client.js", std::nullopt, true},
        {&any, "/", std::nullopt, false},
        {&any, "/ws", std::nullopt, false},
        {&any, "/", "Bearer s3cret:x", true},
        {&any, "/", "bearer s3cret:x", true},
        {&any, "/", "BEARER    s3cret:x  ", true},
        {&any, "/", "Bearer s3cret:y", false},
        {&any, "/", "Bearer s3cret:xx", false},
        {&any, "/", "Bearer s3cret:y", false},
        {&any, "/?token=s3cret:x", "Bearer wrong", true},
        {&any, "/", "Basic " + common::encode_base64(":s3cret:x"), true},
        {&ann, "/", "Basic " + common::encode_base64(":s3cret:x"), false},
        {&ann, "/", "Basic " + common::encode_base64("ann:s3cret:x"), true},
        {&ann, "/", "Basic " + common::encode_base64("Ann:s3cret:x"), false},
        {&any, "/", "basic " + common::encode_base64("x:s3cret:x"), true},
        {&any, "/", "Basic dXNlcjpzM2NyZXQ6eA", false},  // padding left out
        {&any, "/", "Basic " + common::encode_base64("no colon"), false},
        {&any, "/", "Digest s3cret:x", false},
        {&any, "/", "Bearers3cret:x", false},
        {&any, "/", "Bearer s3cret:x\xC3\xA9", false},
        {&any, "/?token=s3cret:x", "Bearer \xC3\xA9", true},  // header skipped, the query decides
        {&any, "/?token=s3cret%3Ax", std::nullopt, true},
        {&any, "/?token=wrong&token=s3cret:x", std::nullopt, true},
        {&any, "/?token=s3cret:x&token=wrong", std::nullopt, false},
    };
    for (const auto& c : cases) {
        pylk::http::Fields headers;
        if (c.authorization) headers.set(boost::beast::http::field::authorization, *c.authorization);
        EXPECT_EQ(pylk::check_login(*c.settings, c.target, headers), c.pass)
            << c.target << " " << c.authorization.value_or("-");
    }
    pylk::AuthSettings spaced{"a b", std::nullopt, false};
    EXPECT_TRUE(pylk::check_login(spaced, "/?token=a+b", {}));
}

TEST(LoginMiddleware, RefusalIsExact) {
    auto settings = std::make_shared<const pylk::AuthSettings>(pylk::AuthSettings{"pw", std::nullopt, false});
    int reached = 0;
    pylk::http::Handler inner = [&](pylk::http::Request&) -> boost::asio::awaitable<pylk::http::Response> {
        ++reached;
        co_return pylk::http::empty_response(404);
    };
    auto handler = pylk::login_middleware(settings)(inner);
    pylk::http::Request request;
    request.method = "GET";
    request.target = "/ws?token=nope";
    auto res = test_support::run_sync(handler(request));
    EXPECT_EQ(res.status, 401u);
    EXPECT_EQ(reached, 0);
    EXPECT_EQ(res.headers[boost::beast::http::field::www_authenticate], R"(Basic realm="pylk", charset="UTF-8")");
    EXPECT_EQ(res.headers[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
    auto body = std::get<std::string>(res.body);
    EXPECT_EQ(body.size(), 140u);
    EXPECT_EQ(body,
              "pylk needs its password: open the link pylk printed when it started, sign in when the browser "
              "asks, or send Authorization: Bearer <password>");
    request.target = "/nothing?token=pw";
    EXPECT_EQ(test_support::run_sync(handler(request)).status, 404u);
    EXPECT_EQ(reached, 1);
}

// A request that proves the password marks its connection, also on a public path; one
// that does not (a public path without it, a wrong token, a refusal) leaves it unmarked.
// With sign-in off every request marks it.
TEST(LoginMiddleware, WhichRequestsSignTheirConnectionIn) {
    auto settings = std::make_shared<const pylk::AuthSettings>(pylk::AuthSettings{"pw", std::nullopt, false});
    pylk::http::Handler inner = [](pylk::http::Request&) -> boost::asio::awaitable<pylk::http::Response> {
        co_return pylk::http::empty_response(204);
    };
    struct Case {
        std::string target;
        std::optional<std::string> authorization;
        bool signed_in;
    };
    const Case cases[] = {
        {"/healthz", std::nullopt, false},
        {"/client.js", std::nullopt, false},
        {"/", std::nullopt, false},
        {"/?token=nope", std::nullopt, false},
        {"/", "Bearer nope", false},
        {"/?token=pw", std::nullopt, true},
        {"/", "Bearer pw", true},
        {"/healthz", "Bearer pw", true},
        {"/client.js?token=pw", std::nullopt, true},
    };
    for (bool login : {true, false}) {
        auto handler = login ? pylk::login_middleware(settings)(inner) : pylk::everyone_signed_in()(inner);
        for (const auto& c : cases) {
            pylk::http::Request request;
            request.method = "GET";
            request.target = c.target;
            if (c.authorization) request.headers.set(boost::beast::http::field::authorization, *c.authorization);
            request.standing = std::make_shared<pylk::http::ConnectionStanding>();
            test_support::run_sync(handler(request));
            EXPECT_EQ(request.standing->signed_in(), login ? c.signed_in : true)
                << (login ? "sign-in on: " : "sign-in off: ") << c.target << " " << c.authorization.value_or("-");
        }
        // Outside a listener a request has no standing to mark.
        pylk::http::Request bare;
        bare.method = "GET";
        bare.target = "/?token=pw";
        EXPECT_NE(test_support::run_sync(handler(bare)).status, 0u);
    }
}

}  // namespace
