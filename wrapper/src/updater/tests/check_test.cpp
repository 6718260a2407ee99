#include "updater/check.h"

#include "sign.h"
#include "support/build_file.h"
#include "support/test_ca.h"
#include "support/tinyproxy.h"
#include "updater/sha256.h"
#include "updater/tests/relay_fixture.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <vector>

namespace nimbra::updater {
namespace {

using relay::ScriptedAnswer;
using relay::UpdateRequestRecord;
using test::Artifact;
using test::manifest_payload;

const std::string key(platform_key);
// The other platform's key, which this build never takes.
const std::string other_platform_key = key == "windows-x64" ? "linux-x64" : "windows-x64";

std::string upper_case(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}
const std::string unreachable = "Update-Server nicht erreichbar";
const std::string unreadable = "Update-Manifest konnte nicht gelesen werden";
const std::string bad_format = "Ungültiges Update-Manifest-Format";
const std::string foreign = "Download-URL im Manifest verweist auf einen fremden Host";
const std::string bad_download_url = "Ungültige Download-URL im Update-Manifest";

TEST(RelayHttpBase, TheUpdateAddressFollowsOnlyTheRelaysOrigin) {
    struct Case {
        const char* relay;
        const char* update_url;  // or the failure message
        bool ok;
    };
    const Case cases[] = {
        {"wss://Relay.Example/tunnel", "https://relay.example/api/client/update", true},
        {"ws://relay.example:8080/tunnel/", "http://relay.example:8080/api/client/update", true},
        {"https://relay.example/base/tunnel?x=1", "https://relay.example/api/client/update", true},
        {"wss://relay.example:443", "https://relay.example/api/client/update", true},
        {" \u00a0ws://relay.example/tunnel/tunnel///\n", "http://relay.example/api/client/update", true},
        {"ftp://relay.example", "Nicht unterstütztes Relay-Protokoll: ftp", false},
        {"relay:8080", "Nicht unterstütztes Relay-Protokoll: relay", false},
        {"127.0.0.1:8080", "Ungültige Relay-URL", false},
        {"", "Ungültige Relay-URL", false},
    };
    for (const auto& c : cases) {
        auto base = relay_http_base(c.relay);
        if (!c.ok) {
            ASSERT_FALSE(base) << c.relay;
            EXPECT_EQ(base.error(), c.update_url);
            continue;
        }
        ASSERT_TRUE(base) << c.relay << ": " << base.error();
        auto update = net::join_path_reference(*base, "/api/client/update");
        ASSERT_TRUE(update);
        EXPECT_EQ(update->href(), c.update_url) << c.relay;
    }
    EXPECT_EQ(relay_http_base("wss://relay.example/base/tunnel?x=1")->href(), "https://relay.example/base?x=1");
}

TEST(ResolveDownloadUrl, OnlyTheRelaysSchemeHostAndPort) {
    struct Case {
        const char* relay;
        const char* artifact;
        const char* expected;  // the URL, or the failure message
        bool ok;
    };
    const Case cases[] = {
        {"wss://h/tunnel", "/downloads/pkg.zip", "https://h/downloads/pkg.zip", true},
        {"wss://h/tunnel", " /downloads/pkg.zip\n", "https://h/downloads/pkg.zip", true},
        {"wss://h/tunnel", "https://H:443/pkg.zip", "https://h/pkg.zip", true},
        {"ws://h:8080/tunnel", "http://h:8080/a/../pkg.zip?v=1", "http://h:8080/pkg.zip?v=1", true},
        {"wss://h/tunnel", "/\\evil.example/pkg.zip", "https://h//evil.example/pkg.zip", true},
        {"wss://h/tunnel", "/", "https://h/", true},
        {"wss://h/tunnel", "http://h/pkg.zip", foreign.c_str(), false},
        {"wss://h/tunnel", "https://other/pkg.zip", foreign.c_str(), false},
        {"wss://h/tunnel", "https://h:8443/pkg.zip", foreign.c_str(), false},
        {"wss://h/tunnel", "file:///pkg.zip", foreign.c_str(), false},
        {"wss://h/tunnel", "data:text/plain,x", foreign.c_str(), false},
        {"wss://h/tunnel", "//h/pkg.zip", bad_download_url.c_str(), false},
        {"wss://h/tunnel", "pkg.zip", bad_download_url.c_str(), false},
        {"wss://h/tunnel", "", bad_download_url.c_str(), false},
        {"ftp://h", "/pkg.zip", "Nicht unterstütztes Relay-Protokoll: ftp", false},
    };
    for (const auto& c : cases) {
        auto url = resolve_download_url(c.relay, c.artifact);
        if (c.ok) {
            ASSERT_TRUE(url) << c.artifact << ": " << url.error();
            EXPECT_EQ(*url, c.expected);
        } else {
            ASSERT_FALSE(url) << c.artifact << " gave " << *url;
            EXPECT_EQ(url.error(), c.expected) << c.artifact;
        }
    }
}

TEST(ReasonPhrases, KnownAndUnknownCodes) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(203), "203 Non Authoritative Information");
    EXPECT_EQ(status_text(418), "418 I'm a teapot");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
    EXPECT_EQ(status_text(306), "306 <unknown status code>");
}

// Each request's proxy comes from the variables alone, chosen by the URL's scheme.
TEST(UpdateProxy, ChosenByTheSchemeFromTheVariables) {
    struct Case {
        std::map<std::string, std::optional<std::string>, std::less<>> vars;
        const char* url;
        const char* proxy;  // nullptr: direct
    };
    const Case cases[] = {
        {{{"HTTP_PROXY", "proxy:3128"}}, "http://relay.example/", "http://proxy:3128/"},
        {{{"http_proxy", "http://lower:1"}}, "http://relay.example/", "http://lower:1/"},
        {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}},
         "http://relay.example/",
         "http://upper:1/"},
        {{{"HTTP_PROXY", "http://plain:1"}}, "https://relay.example/", nullptr},
        {{{"HTTPS_PROXY", "http://secure:1"}, {"HTTP_PROXY", "http://plain:1"}},
         "https://relay.example/",
         "http://secure:1/"},
        {{{"ALL_PROXY", "http://all:1"}}, "https://relay.example/", "http://all:1/"},
        {{{"HTTP_PROXY", std::nullopt}, {"all_proxy", "http://all:1"}}, "http://relay.example/", "http://all:1/"},
        {{{"HTTP_PROXY", "socks5://s:1"}}, "http://relay.example/", nullptr},
        {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".example"}}, "http://relay.example/", nullptr},
        {{{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "*"}}, "http://relay.example/", nullptr},
        {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "other.example"}}, "http://relay.example/", "http://p:1/"},
        {{{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1:8080/", nullptr},
        {{}, "http://relay.example/", nullptr},
    };
    for (const auto& c : cases) {
        proxy_connect::test::FakeEnvironment env;
        env.vars = c.vars;
        auto url = net::parse_url(c.url);
        ASSERT_TRUE(url);
        auto proxy = update_proxy_for(*url, env);
        if (c.proxy) {
            ASSERT_TRUE(proxy) << c.url;
            EXPECT_EQ(proxy->href(), c.proxy);
        } else {
            EXPECT_FALSE(proxy) << c.url << " went through " << proxy->href();
        }
    }
}

class CheckForUpdate : public test::UpdateRelay {};

// The relay's answers and the manifests it serves, each against a fresh check.
TEST_F(CheckForUpdate, AnswersAndManifests) {
    const std::string good = manifest_payload("0.6.0", {{key, Artifact{}}});
    struct Case {
        std::string name;
        std::optional<ScriptedAnswer> answer;  // none: update.json as published
        std::string published;                 // the payload published, when no answer
        std::string expected;                  // the message; "none"; "found"
    };
    const std::string other_key_body = [&] {
        test_keys::Ed25519Signer other;
        nlohmann::ordered_json body{{"payload", good}, {"signature", other.sign(good)}};
        return body.dump();
    }();
    std::string tampered = envelope(good);
    tampered.replace(tampered.find("0.6.0"), 5, "0.7.0");
    ScriptedAnswer stalled_404 = ScriptedAnswer{.status = 404, .body = "x", .stall_after_head = true};
    std::vector<Case> cases = {
        {"404 without reading the body", stalled_404, "", "none"},
        {"500", ScriptedAnswer{.status = 500}, "", "Update-Abfrage fehlgeschlagen (HTTP 500 Internal Server Error)"},
        {"599", ScriptedAnswer{.status = 599}, "", "Update-Abfrage fehlgeschlagen (HTTP 599 <unknown status code>)"},
        {"204", ScriptedAnswer{.status = 204}, "", bad_format},
        {"HTML", ScriptedAnswer{.body = "<html><body>Relay</body></html>"}, "", bad_format},
        {"empty", ScriptedAnswer{.body = ""}, "", bad_format},
        {"tampered payload", ScriptedAnswer{.body = tampered}, "", "Update-Signaturprüfung fehlgeschlagen (Ed25519)"},
        {"another key", ScriptedAnswer{.body = other_key_body}, "", "Update-Signaturprüfung fehlgeschlagen (Ed25519)"},
        {"chunked", ScriptedAnswer{.body = envelope(good), .chunked = true, .piece = 7}, "", "found"},
        {"too long", ScriptedAnswer{.body = std::string(max_manifest_body + 1, ' '), .chunked = true, .piece = 65536},
         "", unreadable},
        {"published", std::nullopt, good, "found"},
        {"same version", std::nullopt, manifest_payload("0.5.2", {{key, Artifact{}}}), "none"},
        {"older version", std::nullopt, manifest_payload("0.5.1", {{key, Artifact{}}}), "none"},
        {"two parts", std::nullopt, manifest_payload("0.6", {{key, Artifact{}}}), "none"},
        {"other platforms only", std::nullopt,
         manifest_payload("0.6.0", {{other_platform_key, Artifact{}}, {upper_case(key), Artifact{}}}), "none"},
        {"no artifacts", std::nullopt, manifest_payload("0.6.0", {}), "none"},
        {"foreign host", std::nullopt,
         manifest_payload("0.6.0", {{key, Artifact{.url = "http://other.example/pkg.zip"}}}), foreign},
        {"scheme-relative", std::nullopt, manifest_payload("0.6.0", {{key, Artifact{.url = "//127.0.0.1/pkg.zip"}}}),
         bad_download_url},
        {"bare file name", std::nullopt, manifest_payload("0.6.0", {{key, Artifact{.url = "pkg.zip"}}}),
         bad_download_url},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(serve / "update.json");
        if (c.answer) {
            std::optional<ScriptedAnswer> answer = c.answer;
            server->update_api().script([answer](const UpdateRequestRecord&) { return answer; });
        } else {
            server->update_api().script({});
            publish(c.published);
        }
        auto result = check();
        if (c.expected == "none") {
            ASSERT_TRUE(result) << result.error();
            EXPECT_FALSE(*result);
        } else if (c.expected == "found") {
            ASSERT_TRUE(result) << result.error();
            EXPECT_TRUE(*result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.expected);
        }
    }
}

TEST_F(CheckForUpdate, TheFoundUpdateAndTheRequestAsTheRelaySawIt) {
    publish(manifest_payload(
        " v0.6.0",
        {{key,
          Artifact{.filename = "Nimbra.zip", .url = "/downloads/Nimbra.zip", .sha256 = " ABCDEF0123 ", .size = 4096}}},
        "Zeile 1\nZeile 2"));
    const std::string relay_url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/base/tunnel?x=1";
    auto result = check(relay_url);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(*result);
    const AvailableUpdate expected{
        .current_version = std::string(app_version),
        .version = " v0.6.0",
        .released_at = "2026-12-01",
        .notes = "Zeile 1\nZeile 2",
        .url = server->http_url() + "/downloads/Nimbra.zip",
        .filename = "Nimbra.zip",
        .sha256 = " abcdef0123 ",
        .size = 4096,
    };
    EXPECT_EQ(**result, expected);
    EXPECT_EQ(clone_available_update(**result), expected);

    auto requests = server->update_api().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/client/update");
    EXPECT_EQ(requests[0].user_agent, "nimbra-support/" + std::string(app_version));
    EXPECT_EQ(requests[0].accept, "*/*");
    EXPECT_FALSE(requests[0].accept_encoding) << *requests[0].accept_encoding;
}

// Short limits in place of the 10 s and 12 s (long enough for the head to arrive on a loaded
// machine): the outcome is what matters, not the time.
TEST_F(CheckForUpdate, RelaysThatNeverFinishRunIntoTheLimits) {
    check_settings.http.total_timeout = std::chrono::seconds(4);
    check_settings.http.connect_timeout = std::chrono::seconds(2);
    server->update_api().script([](const UpdateRequestRecord&) { return ScriptedAnswer{.never_answer = true}; });
    auto silent = check();
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), unreachable);

    server->update_api().script(
        [](const UpdateRequestRecord&) { return ScriptedAnswer{.body = "{}", .stall_after_head = true}; });
    auto stalled = check();
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), unreadable);

    server->update_api().script([](const UpdateRequestRecord&) {
        return ScriptedAnswer{.body = std::string(4096, ' '), .piece = 1, .pause = std::chrono::milliseconds(50)};
    });
    auto slow = check();
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), unreadable);
}

// A listener whose backlog is full: the kernel drops further connection attempts, so the
// connection never completes.
TEST_F(CheckForUpdate, AListenerThatNeverTakesTheConnection) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    asio::io_context context;
    tcp::acceptor listener(context);
    listener.open(tcp::v4());
    listener.bind({asio::ip::address_v4::loopback(), 0});
    listener.listen(0);
    const auto address = listener.local_endpoint();
    // Connections started at once and never waited for (the context does not run): they
    // fill the backlog. A synchronous connect would wait for the kernel to give up instead.
    std::vector<tcp::socket> fillers;
    for (int i = 0; i < 4; ++i) fillers.emplace_back(context).async_connect(address, [](boost::system::error_code) {});
    check_settings.http.total_timeout = std::chrono::milliseconds(3000);
    check_settings.http.connect_timeout = std::chrono::milliseconds(1000);
    auto result = check("ws://127.0.0.1:" + std::to_string(address.port()) + "/tunnel");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), unreachable);
}

TEST_F(CheckForUpdate, TenRedirectsAreFollowedElevenAreNot) {
    const std::string body = envelope(manifest_payload("0.6.0", {{key, Artifact{}}}));
    for (const int redirects : {10, 11}) {
        SCOPED_TRACE(redirects);
        // "/api/client/update" → "/r/1" → ... → "/r/<redirects>", which answers.
        server->update_api().script([redirects, body](const UpdateRequestRecord& r) {
            const int at = r.target.starts_with("/r/") ? std::stoi(r.target.substr(3)) : 0;
            if (at == redirects) return ScriptedAnswer{.body = body};
            return ScriptedAnswer::redirect("/r/" + std::to_string(at + 1), at % 2 ? 301 : 307);
        });
        const std::size_t before = server->update_api().requests().size();
        auto result = check();
        if (redirects <= 10) {
            ASSERT_TRUE(result) << result.error() << ": " << result.cause();
            EXPECT_TRUE(*result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), unreachable);
            EXPECT_EQ(server->update_api().requests().size() - before, 11u);
        }
    }
}

TEST_F(CheckForUpdate, RedirectsLeadOnlyToHttpAndHttps) {
    server->update_api().script(
        [](const UpdateRequestRecord&) { return ScriptedAnswer::redirect("ftp://127.0.0.1/x"); });
    auto result = check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), unreachable);
}

// A CA made for the test and the relay's certificate from it; before the relay starts.
struct TestCertificates {
    TestCertificates() {
        auto issued = ca.issue({"127.0.0.1"});
        issued.write(certs.path(), "relay");
        options.certificate_file = issued.certificate_file;
        options.key_file = issued.key_file;
    }
    test_support::TempDir certs;
    test_support::TestCa ca;
    relay::RelayOptions options;
};

// A check whose task is dropped (it lost a race) abandons its request: the relay sees the
// connection go.
TEST_F(CheckForUpdate, ADroppedCheckAbandonsItsRequest) {
    using namespace boost::asio::experimental::awaitable_operators;
    server->update_api().script([](const UpdateRequestRecord&) { return ScriptedAnswer{.never_answer = true}; });
    check_settings.http.total_timeout = std::chrono::minutes(10);
    CheckSettings settings = check_settings;
    const std::string url = server->tunnel_url();
    auto& api = server->update_api();
    // The check loses the race once the relay holds its request (a fixed moment could come
    // before the request on a slow machine, and then there is nothing to abandon).
    auto race = [&api](std::string relay_url, CheckSettings with) -> boost::asio::awaitable<bool> {
        auto request_held = [&api]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            while (api.requests().empty()) {
                timer.expires_after(std::chrono::milliseconds(20));
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
        };
        auto checking = check_for_update(std::move(relay_url), std::move(with));
        auto winner = co_await (std::move(checking) || request_held());
        co_return winner.index() == 1;
    };
    ASSERT_TRUE(server->update_api().requests().empty());
    EXPECT_TRUE(runtime.run(race(url, settings)));
    EXPECT_TRUE(server->wait_until([](const std::vector<relay::ConnectionRecord>& records) {
        return records.size() == 1 && !records[0].open;
    })) << "the relay still holds the request";
}

// Through a real proxy: the upper-case HTTP_PROXY is taken (curl alone would ignore it), and
// NO_PROXY goes direct. The relay listens on 127.0.0.2, which is not one of the hosts that
// always bypass a proxy.
class CheckThroughAProxy : public test::UpdateRelay {
protected:
    CheckThroughAProxy() : test::UpdateRelay(relay::RelayOptions{.address = "127.0.0.2"}) {}
    test_support::TempDir proxy_dir;
};

TEST_F(CheckThroughAProxy, UpperCaseHttpProxyAndNoProxy) {
#ifdef _WIN32
    GTEST_SKIP() << "no proxy program for Windows here: Debian's tinyproxy is a Linux program, which wine's "
                    "CreateProcessW starts without a process handle, so it could never be stopped";
#endif
    ASSERT_TRUE(std::filesystem::exists(test_support::tinyproxy_program))
        << "tinyproxy is not installed (scripts/install-deps)";
    test_support::Tinyproxy proxy(proxy_dir.path());
    ASSERT_TRUE(proxy.running());
    publish(manifest_payload("0.6.0", {{key, Artifact{}}}));
    environment.vars["HTTP_PROXY"] = proxy.url("");
    auto through = check();
    ASSERT_TRUE(through) << through.error() << ": " << through.cause() << "\n" << proxy.log();
    ASSERT_TRUE(*through);
    EXPECT_EQ((*through)->url, server->http_url() + "/downloads/pkg.zip");
    const std::size_t seen = proxy.connections();
    EXPECT_EQ(seen, 1u) << proxy.log();

    environment.vars["NO_PROXY"] = "127.0.0.2";
    auto direct = check();
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(proxy.connections(), seen) << proxy.log();
    EXPECT_EQ(server->update_api().requests().size(), 2u);
}

// nimbra-update-sign's library with the build's test key: what it writes is what a test
// program (built with that key) accepts, and not one byte of the payload can change.
TEST(UpdateSign, TheBuildsTestKeySignsWhatTheTestProgramsAccept) {
    test_support::TempDir dir;
    test::write_file(dir / "pkg.zip", "package bytes");
    std::ifstream in(NIMBRA_UPDATE_TEST_KEY_PEM);
    std::stringstream pem;
    pem << in.rdbuf();
    auto text = update_sign::make_signed_manifest({.private_key_pem = pem.str(),
                                                   .version = "0.6.0",
                                                   .notes = "Zeile \"1\"\n\u00e4",
                                                   .platform_key = key,
                                                   .package = dir / "pkg.zip"});
    ASSERT_TRUE(text) << text.error();
    auto manifest = verify_signed_manifest(*text, update_public_key());
    ASSERT_TRUE(manifest) << manifest.error() << ": " << manifest.cause();
    EXPECT_EQ(manifest->version, "0.6.0");
    EXPECT_EQ(manifest->notes, "Zeile \"1\"\n\u00e4");
    const auto& artifact = manifest->artifacts.at(key);
    EXPECT_EQ(artifact.filename, "pkg.zip");
    EXPECT_EQ(artifact.url, "/downloads/pkg.zip");
    EXPECT_EQ(artifact.sha256, sha256_hex("package bytes"));
    EXPECT_EQ(artifact.size, 13u);

    std::string changed = *text;
    changed.replace(changed.find("0.6.0"), 5, "0.6.1");
    auto refused = verify_signed_manifest(changed, update_public_key());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Update-Signaturprüfung fehlgeschlagen (Ed25519)");
    EXPECT_FALSE(update_sign::make_signed_manifest(
        {.private_key_pem = "not a key", .version = "0.6.0", .platform_key = key, .package = dir / "pkg.zip"}));
}

class CheckForUpdateOverTls : private TestCertificates, public test::UpdateRelay {
protected:
    CheckForUpdateOverTls() : test::UpdateRelay(TestCertificates::options) {}
    using TestCertificates::ca;
};

TEST_F(CheckForUpdateOverTls, TrustsTheBuiltInRootsAndOnlyAddsWhatATestGives) {
    ASSERT_TRUE(server->tls());
    publish(manifest_payload("0.6.0", {{key, Artifact{}}}));
    auto untrusted = check();
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error(), unreachable);

    check_settings.http.extra_root_pem = ca.certificate_pem();
    auto result = check();
    ASSERT_TRUE(result) << result.error() << ": " << result.cause();
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->url, server->http_url() + "/downloads/pkg.zip");
    EXPECT_TRUE((*result)->url.starts_with("https://"));
}

}  // namespace
}  // namespace nimbra::updater
