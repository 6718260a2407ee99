#include "tunnel/relay_socket.h"

#include "proxy_connect/tests/fake_sources.h"
#include "tunnel/tests/test_relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "common/log.h"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>

namespace nimbra::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using proxy_connect::test::FakeEnvironment;
using proxy_connect::test::FakeSettings;
using test::eventually;

// Runs a task on `executor`; its result arrives through the future.
template <class Executor, class T>
std::future<T> spawn(Executor executor, asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(
        executor,
        [](asio::awaitable<T> inner, std::shared_ptr<std::promise<T>> out) -> asio::awaitable<void> {
            auto value = co_await std::move(inner);
            out->set_value(std::move(value));
        }(std::move(task), promise),
        [promise](std::exception_ptr error) {
            if (error) promise->set_exception(error);
        });
    return future;
}

// Runs the connection code on a small pool, as the application does.
class Runner {
public:
    Runner() {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runner() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    template <class T>
    std::future<T> start(asio::awaitable<T> task) {
        return spawn(io_.get_executor(), std::move(task));
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::vector<std::thread> threads_;
};

// A proxy in the test process that takes one connection, reads the request head, answers
// with the scripted bytes and then closes, or holds the connection open in silence.
class ScriptedProxy {
public:
    ScriptedProxy(std::string reply, bool hold) : reply_(std::move(reply)), hold_(hold) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedProxy() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        if (!connected_) {
            tcp::socket wake(io_);
            boost::system::error_code ignored;
            wake.connect(acceptor_.local_endpoint(), ignored);
            thread_.join();
        } else {
            thread_.join();
        }
    }
    unsigned short port() const { return port_; }
    std::string url(const std::string& userinfo = "", const std::string& scheme = "http") const {
        return scheme + "://" + userinfo + "127.0.0.1:" + std::to_string(port_);
    }
    bool connected() const { return connected_; }
    std::string request() {
        std::lock_guard lock(mutex_);
        return request_;
    }
    bool has_request() {
        std::lock_guard lock(mutex_);
        return request_.ends_with("\r\n\r\n");
    }

private:
    void serve() {
        tcp::socket socket(io_);
        acceptor_.accept(socket);
        std::unique_lock lock(mutex_);
        if (ending_) return;
        connected_ = true;
        lock.unlock();
        asio::streambuf in;
        boost::system::error_code ec;
        asio::read_until(socket, in, "\r\n\r\n", ec);
        lock.lock();
        request_.assign(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
        lock.unlock();
        if (!reply_.empty()) asio::write(socket, asio::buffer(reply_), ec);
        if (!hold_) return;
        lock.lock();
        changed_.wait(lock, [this] { return ending_; });
    }

    std::string reply_;
    bool hold_;
    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    unsigned short port_ = 0;
    std::atomic<bool> connected_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ending_ = false;
    std::string request_;
    std::thread thread_;
};

// A port nobody listens on (just released).
unsigned short closed_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// The connection's limits on the manual clock, counting the waits begun, so that a test moves
// the clock only once the limit it means runs.
struct LimitClock {
    std::shared_ptr<std::atomic<int>> begun = std::make_shared<std::atomic<int>>(0);

    // Counted once its deadline is set: a test that moved the clock between the count and the
    // deadline would otherwise push the deadline on by as much, and wait for ever.
    static asio::awaitable<void> counted(std::shared_ptr<std::atomic<int>> begun, std::chrono::milliseconds duration) {
        async::ManualClocks::Timer timer(co_await asio::this_coro::executor);
        timer.expires_at(async::ManualClocks::now() + duration);
        ++*begun;
        co_await timer.async_wait(asio::use_awaitable);
    }
    async::SleepFor sleeper() const {
        return [begun = begun](std::chrono::milliseconds duration) { return counted(begun, duration); };
    }
    void advance(std::chrono::milliseconds by) const { async::ManualClock::advance(by); }
    int waits_begun() const { return begun->load(); }
};

struct Attempt {
    FakeEnvironment env;
    FakeSettings settings;
    LimitClock clock;
    std::string extra_root;

    RelayConnectOptions options() {
        RelayConnectOptions o;
        o.proxy_sources = {&env, &settings};
        o.sleep = clock.sleeper();
        o.extra_root_pem = extra_root;
        return o;
    }
    std::future<common::Result<RelayConnection>> start(Runner& runner, const std::string& url) {
        return runner.start(connect_relay(url, WebSocketSettings{}, options()));
    }
    common::Result<RelayConnection> run(Runner& runner, const std::string& url) { return start(runner, url).get(); }
};

TEST(ConnectRelayThroughProxy, SendsTheConnectRequestByteForByte) {
    struct Case {
        const char* name;
        const char* tunnel;
        const char* variable;
        std::string userinfo;
        std::string request;
    };
    const std::string keep = "Proxy-Connection: Keep-Alive\r\n";
    const Case cases[] = {
        {"wss without a port", "wss://relay.example/tunnel", "HTTPS_PROXY", "",
         "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n" + keep + "\r\n"},
        {"ws", "ws://relay.example/tunnel", "HTTP_PROXY", "",
         "CONNECT relay.example:80 HTTP/1.1\r\nHost: relay.example:80\r\n" + keep + "\r\n"},
        {"port 8443", "wss://relay.example:8443/tunnel", "HTTPS_PROXY", "",
         "CONNECT relay.example:8443 HTTP/1.1\r\nHost: relay.example:8443\r\n" + keep + "\r\n"},
        {"a user without password", "wss://relay.example/tunnel", "HTTPS_PROXY", "operator@",
         "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n" + keep +
             "Proxy-Authorization: Basic b3BlcmF0b3I6\r\n\r\n"},
        {"a percent-escaped user", "wss://relay.example/tunnel", "all_proxy", "op%65rator:pw@",
         "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n" + keep +
             "Proxy-Authorization: Basic b3AlNjVyYXRvcjpwdw==\r\n\r\n"},
    };
    // The info event names the proxy by its label and the target; never the credentials.
    std::ostringstream events;
    auto logger = common::log::get("pylk_support_wrapper::proxy_connect");
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(events);
    // Lines end in a line feed alone on every system (spdlog's own end is "\r\n" on Windows).
    sink->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%l %n: %v", spdlog::pattern_time_type::local, "\n"));
    logger->sinks().push_back(sink);
    Runner runner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false);
        Attempt attempt;
        attempt.env.vars[c.variable] = proxy.url(c.userinfo);
        auto result = attempt.run(runner, c.tunnel);
        ASSERT_FALSE(result);
        EXPECT_EQ(proxy.request(), c.request);
        const std::string target = c.request.substr(8, c.request.find(' ', 8) - 8);
        EXPECT_EQ(result.error(),
                  "HTTP proxy rejected CONNECT to " + target + ": HTTP/1.1 407 Proxy Authentication Required");
        EXPECT_NE(events.str().find("info pylk_support_wrapper::proxy_connect: connecting outbound tunnel via HTTP "
                                    "CONNECT proxy proxy=http://127.0.0.1:" +
                                    std::to_string(proxy.port()) + " target=" + target + "\n"),
                  std::string::npos)
            << events.str();
    }
    logger->flush();
    logger->sinks().pop_back();
    EXPECT_EQ(events.str().find("operator"), std::string::npos);
    EXPECT_EQ(events.str().find("rator:pw"), std::string::npos);
}

TEST(ConnectRelayThroughProxy, RepliesOfTheProxy) {
    struct Case {
        std::string reply;
        std::string error;
        std::string cause;  // "*": any
    };
    const std::string handshake_failed =
        "failed websocket/TLS handshake through proxy to ws://***:***@relay.example/tunnel";
    const Case cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", handshake_failed, "*"},
        {"HTTP/1.0 200\r\n\r\n", handshake_failed, "*"},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
         "HTTP proxy rejected CONNECT to relay.example:80: HTTP/1.1 407 Proxy Authentication Required", ""},
        {"HTTP/1.1\r\n\r\n", "HTTP proxy rejected CONNECT to relay.example:80: HTTP/1.1", ""},
        {"HTTP/1.1 200x OK\r\n\r\n", "HTTP proxy rejected CONNECT to relay.example:80: HTTP/1.1 200x OK", ""},
        {"HTTP/1.1 200 OK\n\n", "HTTP proxy closed connection during CONNECT handshake", ""},
        {std::string(16384, 'x') + "\r\n\r\n", "HTTP proxy response header exceeded 16384 bytes", ""},
        {"", "HTTP proxy closed connection during CONNECT handshake", ""},
    };
    Runner runner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.substr(0, 40));
        ScriptedProxy proxy(c.reply, false);
        Attempt attempt;
        attempt.env.vars["HTTP_PROXY"] = proxy.url();
        auto result = attempt.run(runner, "ws://user:secret@relay.example/tunnel");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        if (c.cause == "*") EXPECT_FALSE(result.cause().empty());
        else EXPECT_EQ(result.cause(), c.cause);
    }
}

TEST(ConnectRelayThroughProxy, EachStepIsBoundedBy10Seconds) {
    Runner runner;
    {  // a proxy that reads the request and says nothing: the third limit (connect, write, read)
        ScriptedProxy proxy("", true);
        Attempt attempt;
        attempt.env.vars["HTTPS_PROXY"] = proxy.url();
        auto pending = attempt.start(runner, "wss://relay.example/tunnel");
        ASSERT_TRUE(eventually([&] { return proxy.has_request() && attempt.clock.waits_begun() == 3; }));
        attempt.clock.advance(std::chrono::milliseconds(9999));
        EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        attempt.clock.advance(std::chrono::milliseconds(1));
        auto result = pending.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "timed out reading HTTP CONNECT response");
    }
    {  // a proxy that accepts and then goes silent: the TLS handshake through it is bounded too
        ScriptedProxy proxy("HTTP/1.1 200 OK\r\n\r\n", true);
        Attempt attempt;
        attempt.env.vars["HTTPS_PROXY"] = proxy.url();
        auto pending = attempt.start(runner, "wss://relay.example/tunnel");
        ASSERT_TRUE(eventually([&] { return attempt.clock.waits_begun() == 4; }));
        attempt.clock.advance(std::chrono::seconds(10));
        auto result = pending.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "failed websocket/TLS handshake through proxy to wss://relay.example/tunnel");
        EXPECT_EQ(result.cause(), "timed out");
    }
}

TEST(ConnectRelayThroughProxy, CredentialsNeverGoInClearToAnHttpsProxy) {
    Runner runner;
    ScriptedProxy proxy("HTTP/1.1 200 OK\r\n\r\n", false);
    Attempt attempt;
    attempt.env.vars["HTTPS_PROXY"] = proxy.url("operator:secret@", "https");
    auto result = attempt.run(runner, "wss://relay.example/tunnel");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "refusing to send proxy credentials unencrypted to https proxy " + proxy.url("", "https"));
    EXPECT_FALSE(proxy.connected());

    // Without credentials an https proxy is spoken to over plain TCP.
    ScriptedProxy plain("HTTP/1.1 403 Forbidden\r\n\r\n", false);
    attempt.env.vars["HTTPS_PROXY"] = plain.url("", "https");
    auto refused = attempt.run(runner, "wss://relay.example/tunnel");
    EXPECT_EQ(refused.error(), "HTTP proxy rejected CONNECT to relay.example:443: HTTP/1.1 403 Forbidden");
    EXPECT_TRUE(plain.request().starts_with("CONNECT relay.example:443 HTTP/1.1\r\n"));
}

TEST(ConnectRelay, FailuresNameTheUrlWithoutCredentials) {
    Runner runner;
    Attempt attempt;
    auto invalid = attempt.run(runner, "ws://user:secret@[bad/tunnel");
    EXPECT_EQ(invalid.error(), "invalid ws url: ws://***:***@[bad/tunnel");
    EXPECT_FALSE(invalid.cause().empty());

    const std::string port = std::to_string(closed_port());
    auto refused = attempt.run(runner, "ws://user:secret@127.0.0.1:" + port + "/tunnel");
    EXPECT_EQ(refused.error(), "failed to connect to relay ws://***:***@127.0.0.1:" + port + "/tunnel");
    EXPECT_TRUE(refused.cause().starts_with("Verbindung abgelehnt – unter dieser Adresse antwortet kein Server ("))
        << refused.cause();

    attempt.env.vars["HTTP_PROXY"] = "http://u:p@127.0.0.1:" + port;
    auto no_proxy = attempt.run(runner, "ws://relay.example/tunnel");
    EXPECT_EQ(no_proxy.error(), "failed connecting to HTTP proxy 127.0.0.1:" + port);
    EXPECT_FALSE(no_proxy.cause().empty());
}

// A frame out and the same frame back through the echoing relay.
void exchange_frames(Runner& runner, RelayWebSocket& relay) {
    for (std::uint32_t id = 0; id < 3; ++id) {
        TunnelFrame frame{TunnelFrameKind::HttpBody, id, SharedBytes(std::string(100 * id, 'p'))};
        const std::string wire = encode_frame(frame);
        auto sent = spawn(relay.get_executor(), relay.write_message(wire)).get();
        ASSERT_TRUE(sent) << sent.error();
        auto back = spawn(relay.get_executor(), relay.read_frame()).get();
        ASSERT_TRUE(back) << back.error();
        ASSERT_TRUE(back->has_value());
        EXPECT_EQ(**back, frame);
    }
    (void)runner;
}

TEST(ConnectRelay, DirectlyOverPlainTcpAndTls) {
    auto pki = test::make_test_pki("IP:127.0.0.1,DNS:localhost");
    Runner runner;
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "wss" : "ws");
        test::RelayOptions options;
        if (secure) options.tls = pki;
        test::EchoRelay relay(options);
        Attempt attempt;
        attempt.extra_root = pki.ca_pem;
        attempt.env.vars["HTTPS_PROXY"] = "http://127.0.0.1:9";  // loopback never goes through it
        attempt.env.vars["HTTP_PROXY"] = "http://127.0.0.1:9";
        for (const std::string host : {"127.0.0.1", "localhost"}) {
            const std::string url = std::string(secure ? "wss://" : "ws://") + host + ":" +
                                    std::to_string(relay.port()) + "/relay/tunnel?x=1";
            auto opened = attempt.run(runner, url);
            ASSERT_TRUE(opened) << opened.error() << ": " << opened.cause();
            EXPECT_FALSE(opened->proxy_label);
            EXPECT_EQ(opened->socket->secure(), secure);
            exchange_frames(runner, *opened->socket);
        }
        auto requests = relay.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_TRUE(requests[0].starts_with("GET /relay/tunnel?x=1 HTTP/1.1\r\n")) << requests[0];
        EXPECT_NE(requests[0].find("Host: 127.0.0.1:" + std::to_string(relay.port()) + "\r\n"), std::string::npos);
        for (const auto& r : requests) {
            EXPECT_EQ(r.find("User-Agent"), std::string::npos) << r;
            EXPECT_EQ(r.find("Sec-WebSocket-Protocol"), std::string::npos) << r;
            EXPECT_EQ(r.find("Authorization"), std::string::npos) << r;
        }
    }
}

TEST(ConnectRelay, TheRelaysCertificateIsChecked) {
    auto trusted = test::make_test_pki("IP:127.0.0.1,DNS:localhost");
    auto other_ca = test::make_test_pki("IP:127.0.0.1,DNS:localhost");
    auto wrong_names = test::make_test_pki("IP:127.0.0.3,DNS:other.example");
    struct Case {
        const char* name;
        test::TestPki served;
        std::string trusted_root;
        std::string host;
        std::string cause;
    };
    const Case cases[] = {
        {"a certificate of another CA", other_ca, trusted.ca_pem, "127.0.0.1",
         "unable to get local issuer certificate"},
        {"no extra root at all", trusted, "", "127.0.0.1", "unable to get local issuer certificate"},
        {"a certificate for another IP", wrong_names, wrong_names.ca_pem, "127.0.0.1", "IP address mismatch"},
        {"a certificate for another name", wrong_names, wrong_names.ca_pem, "localhost", "hostname mismatch"},
    };
    Runner runner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RelayOptions options;
        options.tls = c.served;
        test::EchoRelay relay(options);
        Attempt attempt;
        attempt.extra_root = c.trusted_root;
        const std::string url = "wss://" + c.host + ":" + std::to_string(relay.port()) + "/tunnel";
        auto result = attempt.run(runner, url);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "failed to connect to relay " + url);
        EXPECT_NE(result.cause().find(c.cause), std::string::npos) << result.cause();
        EXPECT_TRUE(result.cause().starts_with("Zertifikat des Servers nicht vertrauenswürdig (")) << result.cause();
    }
}

// A web server that is no relay declines the WebSocket upgrade: the cause says so.
TEST(ConnectRelay, AServerThatIsNoRelaySaysSo) {
    Runner runner;
    ScriptedProxy web("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false);
    Attempt attempt;
    const std::string url = "ws://127.0.0.1:" + std::to_string(web.port()) + "/tunnel";
    auto result = attempt.run(runner, url);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "failed to connect to relay " + url);
    EXPECT_TRUE(result.cause().starts_with("Der Server unter dieser Adresse ist kein Support-Relay ("))
        << result.cause();
    EXPECT_TRUE(web.request().starts_with("GET /tunnel HTTP/1.1\r\n")) << web.request();
}

TEST(ConnectRelay, ARelayThatNeverAnswersFailsAtTheLimit) {
    auto pki = test::make_test_pki("IP:127.0.0.1");
    Runner runner;
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "wss" : "ws");
        test::RelayOptions options;
        options.never_answer = true;
        if (secure) options.tls = pki;
        test::EchoRelay relay(options);
        Attempt attempt;
        attempt.extra_root = pki.ca_pem;
        auto pending = attempt.start(runner, relay.url());
        ASSERT_TRUE(eventually([&] { return relay.accepted() == 1 && attempt.clock.waits_begun() == 1; }));
        attempt.clock.advance(std::chrono::seconds(10));
        auto result = pending.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "failed to connect to relay " + relay.url());
        EXPECT_EQ(result.cause(), "timed out");
    }
}

}  // namespace
}  // namespace nimbra::tunnel
