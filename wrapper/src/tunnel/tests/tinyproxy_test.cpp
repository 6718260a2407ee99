// The relay connection through a real HTTP proxy: Debian's tinyproxy, started by the test
// with a configuration it writes, in front of our relay on 127.0.0.2 (loopback, but not one
// of the hosts that always bypass the proxy).
#include "tunnel/relay_socket.h"

#include "proxy_connect/tests/fake_sources.h"
#include "relay.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tinyproxy.h"
#include "support/test_ca.h"
#include "tunnel/tests/test_relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace nimbra::tunnel {
namespace {

namespace asio = boost::asio;
using proxy_connect::test::FakeEnvironment;
using proxy_connect::test::FakeSettings;
using test::eventually;

// Our relay on 127.0.0.2, over TLS with a certificate of a CA made for the test.
struct Relay {
    explicit Relay(const std::filesystem::path& folder) {
        auto issued = ca.issue({"127.0.0.2"});
        std::filesystem::create_directories(folder);
        issued.write(folder, "relay");
        relay::RelayOptions options;
        options.address = "127.0.0.2";
        options.certificate_file = issued.certificate_file;
        options.key_file = issued.key_file;
        auto started = relay::Relay::start(options);
        if (started) server = std::move(*started);
        else ADD_FAILURE() << "the relay did not start: " << started.error();
    }
    unsigned short port() const { return server ? server->port() : 0; }
    test_support::TestCa ca;
    std::unique_ptr<relay::Relay> server;
};

class ProxyRunner {
public:
    ProxyRunner() : thread_([this] { io_.run(); }) {}
    ~ProxyRunner() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    // On the pool, or on the strand of a connection.
    template <class T>
    T run(asio::awaitable<T> task, std::optional<asio::any_io_executor> on = std::nullopt) {
        std::promise<T> promise;
        asio::co_spawn(
            on ? *on : asio::any_io_executor(io_.get_executor()),
            [](asio::awaitable<T> inner, std::promise<T>& out) -> asio::awaitable<void> {
                auto value = co_await std::move(inner);
                out.set_value(std::move(value));
            }(std::move(task), promise),
            [&promise](std::exception_ptr error) {
                if (error) promise.set_exception(error);
            });
        return promise.get_future().get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
};

TEST(Tinyproxy, TheRelayThroughARealProxy) {
#ifdef _WIN32
    GTEST_SKIP() << "no proxy program for Windows here: Debian's tinyproxy is a Linux program, which wine's "
                    "CreateProcessW starts without a process handle, so it could never be stopped";
#endif
    ASSERT_TRUE(std::filesystem::exists(test_support::tinyproxy_program))
        << "tinyproxy is not installed (scripts/install-deps)";
    test_support::TempDir dir;
    Relay relay(dir / "relay");
    ASSERT_TRUE(relay.server);
    test_support::Tinyproxy proxy(dir.path(),
                                  "BasicAuth operator secret\nConnectPort " + std::to_string(relay.port()) + "\n");
    ASSERT_TRUE(proxy.running());
    ProxyRunner runner;
    FakeEnvironment env;
    FakeSettings settings;
    RelayConnectOptions options;
    options.proxy_sources = {&env, &settings};
    options.extra_root_pem = relay.ca.certificate_pem();
    const std::string port = std::to_string(relay.port());
    const std::string url = "wss://127.0.0.2:" + port + "/tunnel";
    auto connect = [&](const std::string& to) { return runner.run(connect_relay(to, WebSocketSettings{}, options)); };

    // Frames flow both ways through the proxy: each one the client sends reaches the relay
    // whole, and the relay sends it back.
    env.vars["HTTPS_PROXY"] = proxy.url("operator:secret@");
    auto opened = connect(url);
    ASSERT_TRUE(opened) << opened.error() << ": " << opened.cause() << "\n" << proxy.log();
    EXPECT_EQ(opened->proxy_label, proxy.url(""));
    auto relay_socket = opened->socket;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        TunnelFrame frame{TunnelFrameKind::WsBinary, id, SharedBytes(std::string(70000 * id, char('a' + id)))};
        auto sent = runner.run(relay_socket->write_message(encode_frame(frame)), relay_socket->get_executor());
        ASSERT_TRUE(sent) << sent.error();
        std::uint64_t connection = 0;
        ASSERT_TRUE(relay.server->wait_until([&](const std::vector<relay::ConnectionRecord>& records) {
            for (const auto& record : records)
                if (record.received.size() == id && record.received.back().frame == frame) connection = record.id;
            return connection != 0;
        }));
        ASSERT_TRUE(relay.server->send_frame(connection, frame));
        auto back = runner.run(relay_socket->read_frame(), relay_socket->get_executor());
        ASSERT_TRUE(back && back->has_value());
        EXPECT_EQ(**back, frame);
    }
    relay_socket.reset();
    opened = common::make_error("closed");

    // A wrong password, and a port the proxy does not tunnel to: its whole status line.
    env.vars["HTTPS_PROXY"] = proxy.url("operator:wrong@");
    auto refused = connect(url);
    EXPECT_EQ(refused.error(), "HTTP proxy rejected CONNECT to 127.0.0.2:" + port + ": HTTP/1.0 401 Unauthorized");
    env.vars["HTTPS_PROXY"] = proxy.url("operator:secret@");
    auto forbidden = connect("wss://127.0.0.2:9/tunnel");
    EXPECT_EQ(forbidden.error(), "HTTP proxy rejected CONNECT to 127.0.0.2:9: HTTP/1.1 403 Access violation");

    // The bypass list goes direct, and an https proxy never gets the credentials: tinyproxy
    // sees neither.
    const std::size_t seen = proxy.connections();
    ASSERT_GE(seen, 3u) << proxy.log();
    env.vars["NO_PROXY"] = "127.0.0.2";
    auto direct = connect(url);
    ASSERT_TRUE(direct) << direct.error() << ": " << direct.cause();
    EXPECT_FALSE(direct->proxy_label);
    env.vars.erase("NO_PROXY");
    env.vars["HTTPS_PROXY"] = proxy.url("operator:secret@", "https");
    auto unencrypted = connect(url);
    EXPECT_EQ(unencrypted.error(),
              "refusing to send proxy credentials unencrypted to https proxy " + proxy.url("", "https"));
    EXPECT_EQ(proxy.connections(), seen) << proxy.log();
}

}  // namespace
}  // namespace nimbra::tunnel
