// HTTP/2 and HTTP/1.1 on one listener, served in process and driven by real clients.
#include "server/http2.h"
#include "server/listener.h"
#include "server/router.h"

#include "../../../tests/support/h2_client.h"
#include "../../../tests/support/http_client.h"
#include "../../../tests/support/loopback.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace {

namespace asio = boost::asio;
using namespace pylk::http;
using test_support::H2Client;
using test_support::H2Request;

H2Request req(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
              std::string body = {}, std::string authority = "127.0.0.1") {
    H2Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.authority = std::move(authority);
    return r;
}

std::string repeat_pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return out;
}

asio::awaitable<std::string> read_body(Request& request) {
    std::string out;
    char buffer[7000];
    for (;;) {
        auto [ec, n] = co_await request.body->read_some(asio::buffer(buffer));
        if (ec || n == 0) break;
        out.append(buffer, n);
    }
    co_return out;
}

Router test_routes() {
    Router router;
    router.route("GET", "/hello", [](Request&) -> asio::awaitable<Response> {
        co_return text_response(200, "text/plain; charset=utf-8", "hello over h2");
    });
    router.route("GET", "/request", [](Request& request) -> asio::awaitable<Response> {
        std::string host(request.headers["host"]);
        co_return text_response(200, "text/plain",
                                request.method + " " + request.target + " " + request.authority + " " + host);
    });
    router.route("POST", "/echo", [](Request& request) -> asio::awaitable<Response> {
        auto length = request.body->content_length();
        auto body = co_await read_body(request);
        auto response = text_response(200, "application/octet-stream", std::move(body));
        response.headers.set("x-declared", length ? std::to_string(*length) : "none");
        co_return response;
    });
    router.route("POST", "/ignore-body",
                 [](Request&) -> asio::awaitable<Response> { co_return text_response(200, "text/plain", "not read"); });
    router.route("GET", "/stream", [](Request&) -> asio::awaitable<Response> {
        Response response;
        response.headers.set(boost::beast::http::field::content_type, "text/plain");
        response.body = BodyProducer([](BodyWriter& writer) -> asio::awaitable<void> {
            const std::string piece = repeat_pattern(10000);
            for (int i = 0; i < 150; ++i) {
                if (co_await writer.write(asio::buffer(piece))) co_return;
            }
        });
        co_return response;
    });
    router.route("GET", "/big", [](Request&) -> asio::awaitable<Response> {
        static const pylk::SharedBytes big = [] {
            auto text = repeat_pattern(3 << 20);
            return pylk::make_shared_bytes({text.begin(), text.end()});
        }();
        co_return bytes_response(200, "application/octet-stream", big);
    });
    router.route("GET", "/ws", [](Request& request) -> asio::awaitable<Response> {
        if (!request.websocket_upgrade) co_return text_response(426, "text/plain", "upgrade required");
        Response response;
        response.upgrade = [](std::unique_ptr<WsSocket> ws) -> asio::awaitable<void> {
            co_await ws->write(false, asio::buffer(std::string_view("welcome")));
            while (auto message = co_await ws->read()) {
                if (!co_await ws->write(message->binary, asio::buffer(message->data))) break;
            }
        };
        co_return response;
    });
    return router;
}

// The server under test: serve_plain on an ephemeral loopback port, on its own thread.
class TestServer {
public:
    explicit TestServer(Handler handler) {
        auto acceptor = bind_listener(io_, "127.0.0.1", 0);
        if (!acceptor) throw std::runtime_error(acceptor.error());
        port_ = acceptor->local_endpoint().port();
        asio::co_spawn(io_, serve_plain(std::move(acceptor.value()), std::move(handler)), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TestServer() {
        io_.stop();
        thread_.join();
    }
    unsigned short port() const { return port_; }

private:
    asio::io_context io_;
    std::thread thread_;
    unsigned short port_ = 0;
};

TEST(Http2, RequestsAndAnswers) {
    TestServer server(test_routes().as_handler());
    H2Client client(server.port());

    auto hello = client.send(req("GET", "/hello"));
    EXPECT_EQ(hello.status, 200u);
    EXPECT_EQ(hello.body, "hello over h2");
    EXPECT_EQ(hello.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(hello.header("content-length"), "13");

    auto head = client.send(req("HEAD", "/hello"));
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), "13");

    EXPECT_EQ(client.send(req("GET", "/nothing")).status, 404u);
    auto wrong_method = client.send(req("DELETE", "/hello"));
    EXPECT_EQ(wrong_method.status, 405u);
    EXPECT_EQ(wrong_method.header("allow"), "GET,HEAD");

    // The authority reaches the handler; HTTP/2 sends no host header.
    auto request = client.send(req("GET", "/request?x=1", {}, "", "pc.localhost:6901"));
    EXPECT_EQ(request.body, "GET /request?x=1 pc.localhost:6901 ");
}

TEST(Http2, BodiesBothWaysUnderFlowControl) {
    TestServer server(test_routes().as_handler());
    H2Client client(server.port());

    // Larger than the stream and connection windows: the handler's reads open them again.
    // 20 MiB each way takes a few seconds here, and tens of seconds under wine on a busy machine.
    const std::string upload = repeat_pattern(20 << 20);
    auto echo = client.send(req("POST", "/echo", {{"content-length", std::to_string(upload.size())}}, upload),
                            std::chrono::minutes(2));
    ASSERT_TRUE(echo.complete) << "no whole answer within 2 minutes; " << echo.body.size() << " bytes came";
    EXPECT_EQ(echo.status, 200u);
    EXPECT_EQ(echo.header("x-declared"), std::to_string(upload.size()));
    EXPECT_TRUE(echo.body == upload) << echo.body.size();

    auto streamed = client.send(req("GET", "/stream"));
    EXPECT_EQ(streamed.status, 200u);
    EXPECT_FALSE(streamed.reset);
    EXPECT_EQ(streamed.body.size(), 1500000u);
    EXPECT_EQ(streamed.header("content-length"), "");

    auto big = client.send(req("GET", "/big"));
    EXPECT_EQ(big.body.size(), 3u << 20);
    EXPECT_TRUE(big.body == repeat_pattern(3 << 20));

    // A body nobody reads: the answer comes, and the connection stays usable.
    auto ignored = client.send(req("POST", "/ignore-body", {}, repeat_pattern(3 << 20)));
    EXPECT_EQ(ignored.status, 200u);
    EXPECT_EQ(ignored.body, "not read");
    EXPECT_EQ(client.send(req("GET", "/hello")).status, 200u);
}

TEST(Http2, ConcurrentStreamsOnOneConnection) {
    TestServer server(test_routes().as_handler());
    H2Client client(server.port());
    std::vector<H2Request> requests;
    for (int i = 0; i < 30; ++i) {
        if (i % 3 == 0) requests.push_back(req("GET", "/stream"));
        if (i % 3 == 1) requests.push_back(req("POST", "/echo", {}, std::string(100000 + i, 'e')));
        if (i % 3 == 2) requests.push_back(req("GET", "/hello"));
    }
    auto replies = client.send(requests);
    ASSERT_EQ(replies.size(), requests.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].status, 200u) << i;
        const std::string expected = i % 3 == 1 ? requests[i].body : i % 3 == 2 ? "hello over h2" : "";
        if (i % 3 == 0) {
            EXPECT_EQ(replies[i].body.size(), 1500000u) << i;
        } else {
            EXPECT_EQ(replies[i].body, expected) << i;
        }
    }
}

TEST(Http2, Http1StillServedOnTheSamePort) {
    TestServer server(test_routes().as_handler());
    auto reply = test_support::http_request(server.port(), "GET", "/hello");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "hello over h2");
    // "POST" shares its first letter with the preface.
    auto echo = test_support::http_request(server.port(), "POST", "/echo", {}, "posted");
    EXPECT_EQ(echo.body, "posted");
}

TEST(Http2, WebSocketOverExtendedConnect) {
    TestServer server(test_routes().as_handler());
    H2Client client(server.port());
    ASSERT_TRUE(client.extended_connect_allowed());
    auto ws = client.open_websocket("/ws?token=abc");
    ASSERT_EQ(ws.reply.status, 200u);
    auto welcome = client.ws_receive(ws);
    ASSERT_TRUE(welcome);
    EXPECT_FALSE(welcome->binary);
    EXPECT_EQ(welcome->data, "welcome");

    client.ws_send(ws, false, "v,1");
    auto text = client.ws_receive(ws);
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->binary);
    EXPECT_EQ(text->data, "v,1");

    const std::string large = repeat_pattern(2 << 20);  // beyond the stream window, both ways
    client.ws_send(ws, true, large);
    auto binary = client.ws_receive(ws);
    ASSERT_TRUE(binary);
    EXPECT_TRUE(binary->binary);
    EXPECT_TRUE(binary->data == large);

    // Other requests go on beside the WebSocket.
    EXPECT_EQ(client.send(req("GET", "/hello")).body, "hello over h2");

    client.ws_send_close(ws);
    EXPECT_FALSE(client.ws_receive(ws));  // the server's close frame
    EXPECT_TRUE(client.ws_ended(ws));
}

TEST(Http2, WebSocketRefusals) {
    TestServer server(test_routes().as_handler());
    H2Client client(server.port());
    // A plain GET of the WebSocket route is no upgrade.
    EXPECT_EQ(client.send(req("GET", "/ws")).status, 426u);
    // Without Sec-WebSocket-Version 13 the extended CONNECT is no WebSocket either.
    ASSERT_TRUE(client.extended_connect_allowed());
    auto no_version = client.send(req("CONNECT", "/ws", {{":protocol", "websocket"}}));
    EXPECT_EQ(no_version.status, 405u);
    // An unmasked frame breaks the protocol: the session ends.
    auto ws = client.open_websocket("/ws");
    ASSERT_EQ(ws.reply.status, 200u);
    ASSERT_TRUE(client.ws_receive(ws));
    client.ws_send(ws, false, "not masked", false);
    EXPECT_FALSE(client.ws_receive(ws));
    EXPECT_TRUE(client.ws_ended(ws));
    EXPECT_EQ(client.send(req("GET", "/hello")).status, 200u);
}

TEST(Http2, GarbageAfterThePrefaceEndsTheConnection) {
    TestServer server(test_routes().as_handler());
    test_support::LoopbackClient raw(server.port());
    std::string bytes(http2_preface);
    bytes += std::string(64, '\xFF');
    ASSERT_TRUE(raw.send(bytes));
    // Closed by the server, after its settings and GOAWAY.
    const auto answer = raw.receive_all(std::chrono::seconds(60));
    EXPECT_TRUE(answer.ended);
    EXPECT_FALSE(answer.failed);
    raw.close();
    // The server goes on serving.
    H2Client client(server.port());
    EXPECT_EQ(client.send(req("GET", "/hello")).status, 200u);
}

}  // namespace
