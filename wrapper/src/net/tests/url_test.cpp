#include "net/url.h"

#include <gtest/gtest.h>

namespace nimbra::net {
namespace {

TEST(Url, ReadsAddressesAsBrowsersDo) {
    struct Case {
        const char* text;
        const char* href;  // nullptr: refused
    };
    const Case cases[] = {
        {"WSS://Relay.Example:443/tunnel", "wss://relay.example/tunnel"},
        {"ws://relay.example:80", "ws://relay.example/"},
        {"wss://relay.example:8443/a/./b/../tunnel?x=1#f", "wss://relay.example:8443/a/tunnel?x=1#f"},
        {"  http://proxy:3128  ", "http://proxy:3128/"},
        {"http://op%65rator:p@ss@Proxy:3128", "http://op%65rator:p%40ss@proxy:3128/"},
        {"http://user@proxy", "http://user@proxy/"},
        {"http://[::1]:8080", "http://[::1]:8080/"},
        {"wss://[2001:DB8:0:0:0:0:0:1]/", "wss://[2001:db8::1]/"},
        {"https://[::ffff:1.2.3.4]", "https://[::ffff:102:304]/"},
        {"http://0x7f.1", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http:\\\\host\\a\\b", "http://host/a/b"},
        {"ws://h/a b?c d", "ws://h/a%20b?c%20d"},
        {"socks5://proxy:1080", "socks5://proxy:1080"},
        {"http://h:65536", nullptr},
        {"http://h:12x", nullptr},
        {"http://", nullptr},
        {"http://user@", nullptr},
        {"proxy:3128", "proxy:3128"},
        {"3128", nullptr},
        {"", nullptr},
        {"http://[::1", nullptr},
        {"http://256.0.0.1", nullptr},
        {"http://h%20x", nullptr},
        {"http://b\xc3\xbc"
         "cher.example",
         "http://xn--bcher-kva.example/"},
        {"https://B\xc3\x9c"
         "CHER.example:443/x",
         "https://xn--bcher-kva.example/x"},
        {"http://xn--a.\xc3\xbc", nullptr},
        {"H:8080", "h:8080"},
        {"127.0.0.1:8080", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = parse_url(c.text);
        if (!c.href) {
            EXPECT_FALSE(url);
            continue;
        }
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->href(), c.href);
    }
}

TEST(Url, PartsAndDefaults) {
    auto url = parse_url("wss://u:p@[::1]:8443/t?q");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "wss");
    EXPECT_EQ(url->username, "u");
    EXPECT_EQ(url->password, "p");
    EXPECT_EQ(url->host, "[::1]");
    EXPECT_EQ(url->host_for_resolution(), "::1");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->target(), "/t?q");
    auto plain = parse_url("ws://relay");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->port, std::nullopt);
    EXPECT_EQ(plain->port_or_known_default(), 80);
    EXPECT_EQ(plain->target(), "/");
    EXPECT_EQ(parse_url("https://h")->port_or_known_default(), 443);
}

TEST(Url, CredentialsAreHiddenInMessages) {
    EXPECT_EQ(redact_credentials("wss://user:secret@relay/tunnel"), "wss://***:***@relay/tunnel");
    EXPECT_EQ(redact_credentials("wss://user@relay/a@b"), "wss://***@relay/a@b");
    EXPECT_EQ(redact_credentials("wss://relay/tunnel?u=a@b"), "wss://relay/tunnel?u=a@b");
    EXPECT_EQ(redact_credentials("ws://a:b@c@[bad"), "ws://***:***@[bad");
    EXPECT_EQ(redact_credentials("not a url"), "not a url");
}

TEST(Url, OriginsCompareSchemeHostAndPortWithDefaultsFilledIn) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"https://h/x", "https://H:443/y?q", true},
        {"http://h:80/", "http://h/", true},
        {"http://h/", "https://h/", false},
        {"https://h/", "https://h:8443/", false},
        {"https://h/", "https://g/", false},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/api", true},
        {"http://0x7f.1:8080/", "http://127.0.0.1:8080/", true},
        {"file:///etc/passwd", "file:///etc/passwd", false},
        {"data:text/plain,x", "data:text/plain,x", false},
    };
    for (const auto& c : cases) {
        auto a = parse_url(c.a);
        auto b = parse_url(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(same_origin(*a, *b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(same_origin(*b, *a), c.same) << c.b << " vs " << c.a;
    }
}

TEST(Url, PathReferencesKeepTheBaseAuthority) {
    struct Case {
        const char* base;
        const char* reference;
        const char* href;  // nullptr: refused
    };
    const Case cases[] = {
        {"https://u:p@h:8443/base/tunnel?x=1#f", "/api/client/update", "https://u:p@h:8443/api/client/update"},
        {"http://h/", "/", "http://h/"},
        {"http://h/", "/a/../../b?q#z", "http://h/b?q#z"},
        {"http://h/", "/\\evil.example/x", "http://h//evil.example/x"},
        {"http://h/", "/@evil.example/x", "http://h/@evil.example/x"},
        {"http://h/", "//evil.example/x", nullptr},
        {"http://h/", "x", nullptr},
        {"http://h/", "", nullptr},
    };
    for (const auto& c : cases) {
        auto base = parse_url(c.base);
        ASSERT_TRUE(base) << c.base;
        auto joined = join_path_reference(*base, c.reference);
        if (c.href) {
            ASSERT_TRUE(joined) << c.reference << ": " << joined.error();
            EXPECT_EQ(joined->href(), c.href);
        } else {
            EXPECT_FALSE(joined) << c.reference;
        }
    }
}

TEST(Url, SchemeChangesStayAmongTheSpecialSchemes) {
    auto url = parse_url("ws://h:80/tunnel");
    ASSERT_TRUE(url);
    ASSERT_TRUE(set_scheme(*url, "http"));
    EXPECT_EQ(url->href(), "http://h/tunnel");
    auto secure = parse_url("wss://h:443/");
    ASSERT_TRUE(secure && set_scheme(*secure, "https"));
    EXPECT_EQ(secure->href(), "https://h/");
    auto kept = parse_url("wss://h:80/");
    ASSERT_TRUE(kept && set_scheme(*kept, "https"));
    EXPECT_EQ(kept->href(), "https://h:80/");
    auto opaque = parse_url("h:8080");
    ASSERT_TRUE(opaque);
    EXPECT_FALSE(set_scheme(*opaque, "http"));
}

}  // namespace
}  // namespace nimbra::net
