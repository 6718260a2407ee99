// HTTPS served in process: the handshake, ALPN, and HTTP/2 with its WebSockets on TLS.
#include "tls/accept.h"

#include "http/connection_limits.h"
#include "http/listener.h"
#include "http/router.h"

#include "../../../tests/support/h2_client.h"
#include "../../../tests/support/http_client.h"
#include "../../../tests/support/loopback.h"
#include "../../../tests/support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace pylk::http;
using test_support::H2Client;

Router routes() {
    Router router;
    router.route("GET", "/hello", [](Request& request) -> asio::awaitable<Response> {
        co_return text_response(200, "text/plain", "hello " + request.authority);
    });
    router.route("GET", "/ws", [](Request& request) -> asio::awaitable<Response> {
        if (!request.websocket_upgrade) co_return text_response(426, "text/plain", "upgrade required");
        Response response;
        response.upgrade = [](std::unique_ptr<WsSocket> ws) -> asio::awaitable<void> {
            while (auto message = co_await ws->read()) {
                if (!co_await ws->write(message->binary, asio::buffer(message->data))) break;
            }
        };
        co_return response;
    });
    return router;
}

class TlsServer {
public:
    TlsServer() {
        auto settings = pylk::tls::kept_certificate(dir_.path(), {"localhost"});
        if (!settings) throw std::runtime_error(settings.error());
        auto acceptor = bind_listener(io_, "127.0.0.1", 0);
        if (!acceptor) throw std::runtime_error(acceptor.error());
        port_ = acceptor->local_endpoint().port();
        asio::co_spawn(io_, pylk::tls::serve_tls(std::move(acceptor.value()), *settings, routes().as_handler()),
                       asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TlsServer() {
        io_.stop();
        thread_.join();
    }
    unsigned short port() const { return port_; }

private:
    test_support::TempDir dir_;
    asio::io_context io_;
    std::thread thread_;
    unsigned short port_ = 0;
};

H2Client::Options over_tls(std::vector<std::string> alpn = {}, bool tls12_only = false) {
    H2Client::Options options;
    options.tls = true;
    options.alpn = std::move(alpn);
    options.tls12_only = tls12_only;
    return options;
}

test_support::H2Request get(std::string path) {
    test_support::H2Request r;
    r.path = std::move(path);
    r.authority = "localhost:1";
    return r;
}

TEST(TlsAccept, Http2AndItsWebSocketsOverTls) {
    TlsServer server;
    H2Client client(server.port(), over_tls());
    EXPECT_EQ(client.tls_version(), "TLSv1.3");
    EXPECT_EQ(client.send(get("/hello")).body, "hello localhost:1");

    auto ws = client.open_websocket("/ws");
    ASSERT_EQ(ws.reply.status, 200u);
    client.ws_send(ws, true, std::string(300000, '\x07'));
    auto echo = client.ws_receive(ws);
    ASSERT_TRUE(echo);
    EXPECT_TRUE(echo->binary);
    EXPECT_EQ(echo->data, std::string(300000, '\x07'));
    client.ws_send_close(ws);
    EXPECT_FALSE(client.ws_receive(ws));
}

TEST(TlsAccept, AlpnOffersOnlyHttp1) {
    TlsServer server;
    // A client that also speaks HTTP/1.1 gets it; prior knowledge still works after that.
    H2Client both(server.port(), over_tls({"h2", "http/1.1"}));
    EXPECT_EQ(both.negotiated_alpn(), "http/1.1");
    EXPECT_EQ(both.send(get("/hello")).status, 200u);
    // A client that insists on another protocol is refused during the handshake.
    EXPECT_THROW(H2Client(server.port(), over_tls({"h2"})), std::runtime_error);
    // TLS 1.2 is served as well.
    H2Client old(server.port(), over_tls({}, true));
    EXPECT_EQ(old.tls_version(), "TLSv1.2");
    EXPECT_EQ(old.send(get("/hello")).status, 200u);
}

TEST(TlsAccept, PlainHttpToTheTlsPortGetsNoAnswer) {
    TlsServer server;
    EXPECT_THROW(test_support::http_request(server.port(), "GET", "/hello"), std::exception);
    EXPECT_EQ(H2Client(server.port()).send(get("/hello")).status, 0u);
    // The server goes on after failed handshakes.
    H2Client client(server.port(), over_tls());
    EXPECT_EQ(client.send(get("/hello")).status, 200u);
}

// A TLS client on a raw socket, so that the test chooses when each step happens.
class SlowTlsClient {
public:
    explicit SlowTlsClient(unsigned short port) : socket_(port) {
        // Each step returns at once and waits on the socket here, so that no step waits
        // beyond the minute.
        socket_.non_blocking();
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, socket_.native_socket());
    }
    ~SlowTlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    bool handshake() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            int rv = SSL_connect(ssl_);
            if (rv == 1) return true;
            if (!wait_for_more(SSL_get_error(ssl_, rv), end)) return false;
        }
    }
    bool send(std::string_view text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            int n = SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
            if (n > 0) return true;
            if (!wait_for_more(SSL_get_error(ssl_, n), end)) return false;
        }
    }
    enum class Read { arrived, closed, nothing };
    // Reads until `text` has come, the server ended the connection, or a minute passed.
    Read read_until(std::string_view text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (received.find(text) == std::string::npos) {
            char buffer[4096];
            int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            int error = SSL_get_error(ssl_, n);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return Read::closed;
            if (!wait_for_more(error, end)) return Read::nothing;
        }
        return Read::arrived;
    }
    std::string received;

private:
    // After a step that could not finish yet: waits for the server's next bytes (briefly
    // for a write); false when the step failed or the deadline passed.
    bool wait_for_more(int ssl_error, std::chrono::steady_clock::time_point end) {
        if (ssl_error != SSL_ERROR_WANT_READ && ssl_error != SSL_ERROR_WANT_WRITE) return false;
        if (std::chrono::steady_clock::now() > end) return false;
        if (ssl_error == SSL_ERROR_WANT_READ) socket_.wait_readable(std::chrono::milliseconds(200));
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }

    test_support::LoopbackClient socket_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

struct LoweredLimits {
    explicit LoweredLimits(ConnectionLimits limits) : saved(connection_limits()) { set_connection_limits(limits); }
    ~LoweredLimits() { set_connection_limits(saved); }
    ConnectionLimits saved;
};

TEST(TlsAccept, TheHeadDeadlineRunsFromTheHandshakesEnd) {
    ConnectionLimits limits;
    limits.head = std::chrono::seconds(2);
    LoweredLimits lowered(limits);
    TlsServer server;
    {
        SCOPED_TRACE("a handshake begun later than the head limit");
        SlowTlsClient client(server.port());
        std::this_thread::sleep_for(std::chrono::seconds(3));  // past the head limit, inside the handshake's
        ASSERT_TRUE(client.handshake());
        ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\nHost: localhost:1\r\n\r\n"));
        EXPECT_EQ(client.read_until("hello"), SlowTlsClient::Read::arrived) << client.received;
    }
    {
        SCOPED_TRACE("silence after the handshake");
        SlowTlsClient client(server.port());
        ASSERT_TRUE(client.handshake());
        EXPECT_EQ(client.read_until("never sent"), SlowTlsClient::Read::closed);
        EXPECT_EQ(client.received, "");
    }
}

}  // namespace
