#include "proxy_connect/proxy.h"

#include "proxy_connect/tests/fake_sources.h"

#include <gtest/gtest.h>

#include <map>

namespace nimbra::proxy_connect {
namespace {

using platform::EnvValue;
using platform::SettingsValue;

using test::FakeEnvironment;
using test::FakeSettings;

SettingsValue dword(std::uint32_t v) { return {SettingsValue::Type::dword, v, {}}; }
SettingsValue text(std::u16string s) { return {SettingsValue::Type::string, 0, std::move(s)}; }

TEST(ProxyDiscovery, PicksTheProxyFromTheBypassListTheVariablesAndTheInternetSettings) {
    using Vars = std::map<std::string, std::optional<std::string>, std::less<>>;
    using Settings = std::map<std::string, SettingsValue, std::less<>>;
    struct Case {
        const char* name;
        const char* tunnel;
        Vars vars;
        Settings settings;
        const char* proxy;  // href, or nullptr for direct
    };
    const Settings on_p8080{{"ProxyEnable", dword(1)}, {"ProxyServer", text(u"p:8080")}};
    const Settings list{{"ProxyEnable", dword(1)}, {"ProxyServer", text(u"http=p1:81; https=p2:82;ftp=p3")}};
    const Case cases[] = {
        {"localhost bypasses", "wss://localhost/t", {{"HTTPS_PROXY", "p:1"}}, {}, nullptr},
        {"127.0.0.1 bypasses", "wss://127.0.0.1:9/t", {{"HTTPS_PROXY", "p:1"}}, {}, nullptr},
        {"[::1] bypasses", "wss://[::1]/t", {{"HTTPS_PROXY", "p:1"}}, {}, nullptr},
        {"a trailing dot is matched without it", "wss://localhost./t", {{"HTTPS_PROXY", "p:1"}}, {}, nullptr},
        {"the entry's domain",
         "wss://example.com/t",
         {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", " .Example.COM:8443 "}},
         {},
         nullptr},
        {"a subdomain",
         "wss://a.b.example.com/t",
         {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", " .Example.COM:8443 "}},
         {},
         nullptr},
        {"a name that only ends the same",
         "wss://badexample.com/t",
         {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", " .Example.COM:8443 "}},
         {},
         "http://p:1/"},
        {"an empty NO_PROXY wins over no_proxy",
         "wss://r/t",
         {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ""}, {"no_proxy", "*"}},
         {},
         "http://p:1/"},
        {"no_proxy when NO_PROXY is not Unicode",
         "wss://r/t",
         {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", std::nullopt}, {"no_proxy", "*"}},
         {},
         nullptr},
        {"a lone star", "wss://r/t", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "a, *"}}, {}, nullptr},
        {"a star before a dot matches nothing",
         "wss://a.example.com/t",
         {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*.example.com"}},
         {},
         "http://p:1/"},
        {"an IPv6 entry is cut at its first colon",
         "wss://[2001:db8::1]/t",
         {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "2001:db8::1"}},
         {},
         "http://p:1/"},
        {"a blank variable is passed over",
         "wss://r/t",
         {{"HTTPS_PROXY", "  "}, {"https_proxy", "P:3128"}},
         {},
         "http://p:3128/"},
        {"socks5 is passed over", "wss://r/t", {{"HTTPS_PROXY", "socks5://s:1080"}}, {}, nullptr},
        {"socks5, then ALL_PROXY",
         "wss://r/t",
         {{"HTTPS_PROXY", "socks5://s:1080"}, {"ALL_PROXY", "a:1"}},
         {},
         "http://a:1/"},
        {"a ws tunnel never reads HTTPS_PROXY", "ws://r/t", {{"HTTPS_PROXY", "p:1"}}, {}, nullptr},
        {"a wss tunnel never reads HTTP_PROXY", "wss://r/t", {{"HTTP_PROXY", "p:1"}}, {}, nullptr},
        {"a ws tunnel reads http_proxy", "ws://r/t", {{"http_proxy", "https://u:pw@p"}}, {}, "https://u:pw@p/"},
        {"a variable that is not Unicode is passed over",
         "ws://r/t",
         {{"HTTP_PROXY", std::nullopt}, {"all_proxy", "q"}},
         {},
         "http://q/"},
        {"variables before the settings", "wss://r/t", {{"all_proxy", "v:1"}}, on_p8080, "http://v:1/"},
        {"settings, one address, wss", "wss://r/t", {}, on_p8080, "http://p:8080/"},
        {"settings, one address, ws", "ws://r/t", {}, on_p8080, "http://p:8080/"},
        {"settings list, ws", "ws://r/t", {}, list, "http://p1:81/"},
        {"settings list, wss", "wss://r/t", {}, list, "http://p2:82/"},
        {"settings list without http=",
         "ws://r/t",
         {},
         {{"ProxyEnable", dword(1)}, {"ProxyServer", text(u"https=p2")}},
         nullptr},
        {"settings list in upper case",
         "wss://r/t",
         {},
         {{"ProxyEnable", dword(1)}, {"ProxyServer", text(u"HTTPS=p2")}},
         nullptr},
        {"the first matching piece decides",
         "wss://r/t",
         {},
         {{"ProxyEnable", dword(1)}, {"ProxyServer", text(u"https=;https=p2")}},
         nullptr},
        {"ProxyEnable 0", "wss://r/t", {}, {{"ProxyEnable", dword(0)}, {"ProxyServer", text(u"p:8080")}}, nullptr},
        {"ProxyEnable as a string",
         "wss://r/t",
         {},
         {{"ProxyEnable", text(u"1")}, {"ProxyServer", text(u"p:8080")}},
         nullptr},
        {"ProxyServer not a string", "wss://r/t", {}, {{"ProxyEnable", dword(1)}, {"ProxyServer", dword(5)}}, nullptr},
        {"ProxyServer cut at its NUL",
         "wss://r/t",
         {},
         {{"ProxyEnable", dword(1)}, {"ProxyServer", text(std::u16string(u"p:8080\0junk", 11))}},
         "http://p:8080/"},
        {"ProxyServer of 511 units fits",
         "wss://r/t",
         {},
         {{"ProxyEnable", dword(1)}, {"ProxyServer", text(u"p:8080" + std::u16string(505, u' '))}},
         "http://p:8080/"},
        {"ProxyServer of 512 units does not",
         "wss://r/t",
         {},
         {{"ProxyEnable", dword(1)}, {"ProxyServer", text(u"p:8080" + std::u16string(506, u' '))}},
         nullptr},
        {"an unpaired surrogate makes the host unusable",
         "wss://r/t",
         {},
         {{"ProxyEnable", dword(1)}, {"ProxyServer", text(u"p\xd800:8080")}},
         nullptr},
        {"no source", "wss://r/t", {}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEnvironment env;
        env.vars = c.vars;
        FakeSettings settings;
        settings.values = c.settings;
        auto tunnel = net::parse_url(c.tunnel);
        ASSERT_TRUE(tunnel);
        auto proxy = resolve_proxy(*tunnel, ProxySources{&env, &settings});
        if (!c.proxy) {
            EXPECT_FALSE(proxy) << (proxy ? proxy->href() : "");
        } else {
            ASSERT_TRUE(proxy);
            EXPECT_EQ(proxy->href(), c.proxy);
        }
    }
}

TEST(ProxyDiscovery, ABypassedHostReadsNoProxySourceAndEachSchemeItsOwnVariables) {
    FakeEnvironment env;
    env.vars = {{"HTTPS_PROXY", "p:1"}};
    FakeSettings settings;
    auto loopback = net::parse_url("wss://127.0.0.1/t");
    EXPECT_FALSE(resolve_proxy(*loopback, {&env, &settings}));
    EXPECT_EQ(env.asked, (std::vector<std::string>{"NO_PROXY", "no_proxy"}));
    EXPECT_EQ(settings.reads, 0);

    env.asked.clear();
    env.vars.clear();
    auto plain = net::parse_url("ws://r/t");
    EXPECT_FALSE(resolve_proxy(*plain, {&env, &settings}));
    EXPECT_EQ(env.asked,
              (std::vector<std::string>{"NO_PROXY", "no_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}));
    EXPECT_EQ(settings.reads, 1);  // ProxyEnable only: it is missing
}

TEST(ProxyDiscovery, LabelsNeverShowCredentials) {
    struct Case {
        const char* proxy;
        const char* label;
    };
    const Case cases[] = {
        {"http://user:secret@proxy:3128", "http://proxy:3128"},
        {"https://proxy", "https://proxy:443"},
        {"proxy", "http://proxy:80"},
        {"http://[::1]:8080", "http://[::1]:8080"},
    };
    for (const auto& c : cases) {
        auto proxy = normalize_proxy_url(c.proxy);
        ASSERT_TRUE(proxy) << c.proxy;
        EXPECT_EQ(proxy_log_label(*proxy), c.label);
    }
    net::Url bare;
    bare.scheme = "http";
    bare.port = 1;
    EXPECT_EQ(proxy_log_label(bare), "http://?:1");
    bare.scheme = "gopher";
    bare.port.reset();
    EXPECT_EQ(proxy_log_label(bare), "gopher://?:8080");
}

TEST(ProxyDiscovery, ProxyTexts) {
    EXPECT_FALSE(normalize_proxy_url("   "));
    EXPECT_FALSE(normalize_proxy_url("socks5://s:1"));
    EXPECT_FALSE(normalize_proxy_url("http://h:99999"));
    EXPECT_EQ(normalize_proxy_url(" HTTPS://P ")->href(), "https://p/");
    EXPECT_EQ(normalize_proxy_url("h:3128/x")->href(), "http://h:3128/x");
}

}  // namespace
}  // namespace nimbra::proxy_connect
