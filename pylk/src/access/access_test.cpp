#include "access/access.h"
#include "access/ip_literal.h"

#include "../../../tests/support/sync.h"

#include <gtest/gtest.h>

namespace {

using pylk::AccessPolicy;
using pylk::check_access;
using std::nullopt;
using std::optional;
using std::string;

TEST(IpLiteral, StrictForms) {
    struct Case {
        const char* text;
        bool v4;
        bool v6;
    };
    const Case cases[] = {
        {"127.0.0.1", true, false},
        {"0.0.0.0", true, false},
        {"255.255.255.255", true, false},
        {"256.0.0.1", false, false},
        {"127.0.0.01", false, false},
        {"127.0.0", false, false},
        {"1.2.3.4.5", false, false},
        {"1.2.3.", false, false},
        {"+1.2.3.4", false, false},
        {"1234.1.1.1", false, false},
        {"", false, false},
        {"::1", false, true},
        {"::", false, true},
        {"fe80::1:2", false, true},
        {"1:2:3:4:5:6:7:8", false, true},
        {"1:2:3:4:5:6:7::", false, true},
        {"1:2:3:4:5:6:7:8:9", false, false},
        {"1:2:3:4:5:6:7::8", false, false},
        {"1::2::3", false, false},
        {":::", false, false},
        {"12345::", false, false},
        {"::ffff:1.2.3.4", false, true},
        {"::ffff:1.2.3.04", false, false},
        {"1.2.3.4::", false, false},
        {"1:2:3:4:5:6:1.2.3.4", false, true},
        {"fe80::1%eth0", false, false},
        {"[::1]", false, false},
        {"ABCD::EF", false, true},
        {"g::1", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pylk::access::parse_ipv4(c.text).has_value(), c.v4) << c.text;
        EXPECT_EQ(pylk::access::parse_ipv6(c.text).has_value(), c.v6) << c.text;
    }
    auto v6 = pylk::access::parse_ipv6("::ffff:1.2.3.4");
    ASSERT_TRUE(v6);
    EXPECT_EQ((*v6)[10], 0xff);
    EXPECT_EQ((*v6)[15], 4);
    auto loop = pylk::access::parse_ipv6("::1");
    EXPECT_EQ((*loop)[15], 1);
    EXPECT_EQ((*loop)[0], 0);
}

TEST(HostPort, Parsing) {
    struct Case {
        const char* text;
        const char* host;
        optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"LocalHost:6901", "localhost", 6901},
        {"  example.com.. ", "example.com", nullopt},
        {"[::1]:8080", "::1", 8080},
        {"[::1]", "::1", nullopt},
        {"[::1]x:80", "::1", nullopt},
        {"[::1", "::1", nullopt},
        {"::1", "::1", nullopt},
        {"fe80::1:80", "fe80::1:80", nullopt},
        {"host:+80", "host", 80},
        {"host:", "host", 0},
        {"host:+", "host", 0},
        {"host:65536", "host", 0},
        {"host:99999999999999999999", "host", 0},
        {"host:-1", "host", 0},
        {"host:8a", "host", 0},
        {"HOST.Example.", "host.example", nullopt},
        {"", "", nullopt},
    };
    for (const auto& c : cases) {
        auto hp = pylk::parse_host_port(c.text);
        EXPECT_EQ(hp.host, c.host) << c.text;
        EXPECT_EQ(hp.port, c.port) << c.text;
    }
}

TEST(Origin, NormalForm) {
    EXPECT_EQ(pylk::normalize_origin("http://example.com"), "http://example.com:80");
    EXPECT_EQ(pylk::normalize_origin("wss://Example.com:9000"), "wss://example.com:9000");
    EXPECT_EQ(pylk::normalize_origin("https://[::1]"), "https://::1:443");
    EXPECT_EQ(pylk::normalize_origin("HTTP://example.com"), "HTTP://example.com");  // scheme must be lower case
    EXPECT_EQ(pylk::normalize_origin("ftp://example.com"), "ftp://example.com");
    EXPECT_EQ(pylk::normalize_origin("null"), "null");
    EXPECT_FALSE(pylk::parse_origin("example.com"));
}

TEST(AccessPolicy, ReadsTheOptionLists) {
    auto p = pylk::access_policy(" Example.COM:8080/ , [::1]:1,,  .Sub.Example. ,*, name. ",
                                 "HTTPS://Site.Example/ ,http://x:80,null,*");
    EXPECT_EQ(p.hosts, (std::vector<string>{"example.com", "::1", ".sub.example", "*", "name"}));
    EXPECT_EQ(p.origins, (std::vector<string>{"https://site.example:443", "http://x:80", "null", "*"}));
    auto empty = pylk::access_policy(nullopt, "");
    EXPECT_TRUE(empty.hosts.empty());
    EXPECT_TRUE(empty.origins.empty());
}

// Host and Origin headers against the policy; "pass" when no refusal comes back.
TEST(CheckAccess, HostAndOriginTable) {
    const AccessPolicy none;
    const AccessPolicy domain = pylk::access_policy(".example.com", nullopt);
    const AccessPolicy exact = pylk::access_policy("example.com", nullopt);
    const AccessPolicy any_host = pylk::access_policy("*", nullopt);
    const AccessPolicy origins = pylk::access_policy(nullopt, "HTTPS://Site.Example/,null");
    const AccessPolicy any_origin = pylk::access_policy(nullopt, "*");
    struct Case {
        const char* name;
        const AccessPolicy& policy;
        optional<string> host;
        optional<string> origin;
        bool pass;
    };
    const Case cases[] = {
        // What the relay tunnel and the session controller send.
        {"tunnel", none, "127.0.0.1:40123", nullopt, true},
        {"LOCALHOST with port", none, "LOCALHOST:6901", nullopt, true},
        {"localhost with dot", none, "localhost.", nullopt, true},
        {"under .localhost", none, "pc.localhost", nullopt, true},
        {"bare .localhost", none, ".localhost", nullopt, true},
        {"ipv4 with port", none, "192.168.1.20:6901", nullopt, true},
        {"ipv6 bracketed", none, "[::1]:6901", nullopt, true},
        {"ipv6 bare", none, "::1", nullopt, true},
        {"ipv4 leading zero", none, "127.0.0.01", nullopt, false},
        {"other name", none, "evil.example", nullopt, false},
        {"no host no origin", none, nullopt, nullopt, true},
        {"no host, foreign origin", none, nullopt, "http://evil.example", false},
        {"domain apex", domain, "example.com", nullopt, true},
        {"domain sub", domain, "a.b.example.com:1", nullopt, true},
        {"domain without dot", domain, "badexample.com", nullopt, false},
        {"exact entry", exact, "example.com", nullopt, true},
        {"exact entry, sub refused", exact, "www.example.com", nullopt, false},
        {"any host", any_host, "anything.at.all", nullopt, true},
        {"non-ASCII host", none, "", nullopt, false},
        {"non-ASCII host with *", any_host, "", nullopt, true},
        {"own origin http", none, "localhost:6901", "http://localhost:6901", true},
        {"own origin ws", none, "localhost:6901", "ws://localhost:6901", true},
        {"own origin https default port", none, "pc.localhost", "https://pc.localhost", true},
        {"https origin on port 80", none, "pc.localhost:80", "https://pc.localhost", false},
        {"http origin on port 80", none, "pc.localhost:80", "http://pc.localhost", true},
        {"other port", none, "localhost:6901", "http://localhost:6902", false},
        {"other host", none, "localhost:6901", "http://127.0.0.1:6901", false},
        {"origin in capitals", none, "localhost:6901", "HTTP://LOCALHOST:6901", true},
        {"origin with blanks", none, "localhost:6901", "  http://localhost:6901 ", true},
        {"null origin", none, "localhost", "null", false},
        {"null origin allowed", origins, "localhost", "null", true},
        {"null origin with *", any_origin, "localhost", "null", true},
        {"host port not a number", none, "localhost:abc", "http://localhost", false},
        {"host port not a number, host passes", none, "localhost:abc", nullopt, true},
        {"listed origin, default port", origins, "localhost:1", "https://site.example", true},
        {"listed origin, port written", origins, "localhost:1", "https://site.example:443", true},
        {"listed origin, other port", origins, "localhost:1", "https://site.example:8443", false},
        {"listed origin, other scheme", origins, "localhost:1", "http://site.example", false},
        {"ipv6 own origin", none, "[::1]:6901", "http://[::1]:6901", true},
    };
    for (const auto& c : cases) {
        auto refusal = check_access(c.policy, c.host, c.origin);
        EXPECT_EQ(!refusal.has_value(), c.pass) << c.name << ": " << refusal.value_or("passed");
    }
}

TEST(CheckAccess, RefusalTexts) {
    const AccessPolicy none;
    EXPECT_EQ(check_access(none, "Evil.Example:8080", nullopt),
              "pylk doesn't answer for the host \"evil.example\". To serve it under that name, start pylk with "
              "--allowed-hosts=evil.example");
    EXPECT_EQ(check_access(none, "", nullopt),
              "pylk doesn't answer for the host \"\". To serve it under that name, start pylk with --allowed-hosts=");
    EXPECT_EQ(check_access(none, "a\"b\\c", nullopt),
              "pylk doesn't answer for the host \"a\\\"b\\\\c\". To serve it under that name, start pylk with "
              "--allowed-hosts=a\"b\\c");
    EXPECT_EQ(check_access(none, "localhost", " HTTP://Evil.Example "),
              "pylk only takes requests from its own page, not from HTTP://Evil.Example. To let that site connect, "
              "start pylk with --allowed-origins=HTTP://Evil.Example");
    // The host is judged first.
    EXPECT_NE(check_access(none, "evil.example", "http://evil.example")->find("the host"), string::npos);
}

struct Served {
    pylk::http::Response response;
    bool reached = false;
};

Served through_layer(const AccessPolicy& policy, std::vector<std::pair<string, string>> headers,
                     string authority = {}) {
    auto reached = std::make_shared<bool>(false);
    pylk::http::Handler inner = [reached](pylk::http::Request&) -> boost::asio::awaitable<pylk::http::Response> {
        *reached = true;
        co_return pylk::http::text_response(200, "text/plain", "inner");
    };
    auto handler = pylk::access_middleware(std::make_shared<const AccessPolicy>(policy))(inner);
    pylk::http::Request request;
    request.method = "GET";
    request.target = "/ws?token=x";
    request.authority = std::move(authority);
    for (const auto& [k, v] : headers) request.headers.insert(k, v);
    Served s;
    s.response = test_support::run_sync(handler(request));
    s.reached = *reached;
    return s;
}

TEST(AccessMiddleware, AnswersRefusalsItself) {
    const AccessPolicy none;
    auto refused = through_layer(none, {{"Host", "evil.example"}});
    EXPECT_FALSE(refused.reached);
    EXPECT_EQ(refused.response.status, 403u);
    EXPECT_EQ(refused.response.headers[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(std::get<string>(refused.response.body).rfind("pylk doesn't answer for the host \"evil.example\"", 0),
              0u);

    auto tunnel = through_layer(none, {{"Host", "127.0.0.1:6901"}, {"Authorization", "Bearer pw"}});
    EXPECT_TRUE(tunnel.reached);
    EXPECT_EQ(tunnel.response.status, 200u);

    // Only the first host header counts.
    EXPECT_TRUE(through_layer(none, {{"Host", "localhost"}, {"Host", "evil.example"}}).reached);
    // A value with a byte above 126 is judged as the empty host.
    auto high = through_layer(none, {{"Host", "caf\xC3\xA9.example"}});
    EXPECT_NE(std::get<string>(high.response.body).find("the host \"\". "), string::npos);
    // HTTP/2 carries the host as the authority; the header wins when both exist.
    EXPECT_FALSE(through_layer(none, {}, "evil.example").reached);
    EXPECT_TRUE(through_layer(none, {}, "localhost:6901").reached);
    EXPECT_TRUE(through_layer(none, {{"Host", "localhost"}}, "evil.example").reached);
    EXPECT_TRUE(through_layer(none, {}).reached);
    // Origin bytes outside visible ASCII make an empty origin, which is refused.
    auto bad_origin = through_layer(none, {{"Host", "localhost"}, {"Origin", "http://localhost\x01"}});
    EXPECT_EQ(bad_origin.response.status, 403u);
    EXPECT_EQ(std::get<string>(bad_origin.response.body),
              "pylk only takes requests from its own page, not from . To let that site connect, start pylk with "
              "--allowed-origins=");
}

}  // namespace
