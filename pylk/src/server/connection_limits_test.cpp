// Clients that hold connections or handlers without using them, against the real
// listener on loopback with lowered limits: head, idle and progress deadlines, the
// connection cap, handlers (and folder downloads) that end with their client (HTTP/1.1)
// or their stream (HTTP/2), and what a client sends along with its upgrade request.
#include "server/connection_limits.h"
#include "common/blocking.h"
#include "files/download.h"
#include "server/http.h"
#include "server/listener.h"
#include "server/router.h"
#include "wait/wait_handler.h"

#include "support/h2_frames.h"
#include "support/temp_dir.h"
#include "support/loopback.h"
#include "support/os.h"
#include "support/ws_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace pylk::http;
using Clock = std::chrono::steady_clock;

constexpr auto patience = 60s;  // for what must happen, on a loaded machine

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within = patience) {
    const auto end = Clock::now() + within;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The pool and the folder of the "/zip" route.
std::shared_ptr<common::BlockingPool> zip_pool;
std::filesystem::path zip_folder;

// Counts the handlers of the test routes that have ended, however they ended.
std::atomic<int> handlers_ended{0};
std::atomic<int> body_bytes_read{0};
struct CountEnd {
    ~CountEnd() { handlers_ended.fetch_add(1); }
};

Router test_routes(std::shared_ptr<pylk::Hub> hub) {
    Router router = pylk::wait_routes(hub);
    router.route("GET", "/hello",
                 [](Request&) -> asio::awaitable<Response> { co_return text_response(200, "text/plain", "hello"); });
    // What the sign-in layer answers a request without the password.
    router.route("GET", "/refused", [](Request&) -> asio::awaitable<Response> {
        co_return text_response(401, "text/plain", "no password");
    });
    // Reads the body in pieces, then waits long after the first piece: only its client
    // going away can end it early.
    router.route("POST", "/slow-upload", [](Request& request) -> asio::awaitable<Response> {
        CountEnd counted;
        char buffer[1024];
        auto [ec, n] = co_await request.body->read_some(asio::buffer(buffer));
        body_bytes_read.fetch_add(static_cast<int>(n));
        asio::steady_timer long_wait(co_await asio::this_coro::executor, 600s);
        co_await long_wait.async_wait(asio::use_awaitable);
        co_return text_response(200, "text/plain", "late");
    });
    // Reads the whole body, however slowly it comes, and answers its size.
    router.route("POST", "/count", [](Request& request) -> asio::awaitable<Response> {
        CountEnd counted;
        std::size_t total = 0;
        char buffer[1024];
        for (;;) {
            auto [ec, n] = co_await request.body->read_some(asio::buffer(buffer));
            if (ec) co_return text_response(400, "text/plain", "broken");
            if (n == 0) break;
            total += n;
            body_bytes_read.fetch_add(static_cast<int>(n));
        }
        co_return text_response(200, "text/plain", std::to_string(total));
    });
    // Never reads its body and waits long.
    router.route("POST", "/ignore", [](Request&) -> asio::awaitable<Response> {
        CountEnd counted;
        asio::steady_timer long_wait(co_await asio::this_coro::executor, 600s);
        co_await long_wait.async_wait(asio::use_awaitable);
        co_return text_response(200, "text/plain", "late");
    });
    // A body of a declared length whose producer fails halfway, or keeps its promise.
    for (bool kept : {false, true}) {
        router.route("GET", kept ? "/promise-kept" : "/promise-broken", [kept](Request&) -> asio::awaitable<Response> {
            Response response;
            response.body_length = 10;
            response.body = BodyProducer([kept](BodyWriter& writer) -> asio::awaitable<void> {
                static constexpr std::string_view half = "12345";
                co_await writer.write(asio::buffer(half.data(), half.size()));
                if (!kept) throw std::runtime_error("the source failed");
                co_await writer.write(asio::buffer(half.data(), half.size()));
            });
            co_return response;
        });
    }
    // Writes 64 KiB chunks for as long as the client takes them.
    router.route("GET", "/endless", [](Request&) -> asio::awaitable<Response> {
        Response response;
        response.body = BodyProducer([](BodyWriter& writer) -> asio::awaitable<void> {
            const std::string chunk(65536, 'e');
            for (;;) {
                auto ec = co_await writer.write(asio::buffer(chunk));
                if (ec) co_return;
            }
        });
        co_return response;
    });
    // The archive of the folder the test named, built on the test's pool.
    router.route("GET", "/zip", [](Request&) -> asio::awaitable<Response> {
        co_return pylk::files::zip_download(zip_pool, zip_folder, "top");
    });
    // Refuses at once, without reading the body.
    router.route("POST", "/refuse", [](Request&) -> asio::awaitable<Response> {
        co_return text_response(413, "text/plain", "too large");
    });
    router.route("GET", "/ws", [](Request& request) -> asio::awaitable<Response> {
        Response response;
        response.upgrade = [](std::unique_ptr<WsSocket> ws) -> asio::awaitable<void> {
            while (auto message = co_await ws->read()) {
                if (!co_await ws->write(message->binary, asio::buffer(message->data))) break;
            }
        };
        if (!request.websocket_upgrade) co_return text_response(426, "text/plain", "upgrade required");
        co_return response;
    });
    return router;
}

// The sign-in layer's mark on the connection, for requests that say "Bearer viewer".
constexpr std::string_view viewer_auth = "Authorization: Bearer viewer\r\n";
Handler signing_in(Handler inner) {
    return [inner](Request& request) -> asio::awaitable<Response> {
        if (request.standing && request.headers[boost::beast::http::field::authorization] == "Bearer viewer")
            request.standing->sign_in();
        co_return co_await inner(request);
    };
}

// serve_plain on an ephemeral loopback port with the given limits, on two threads.
class LimitedServer {
public:
    explicit LimitedServer(ConnectionLimits limits) : hub_(pylk::new_hub().value()) {
        saved_ = connection_limits();
        set_connection_limits(limits);
        auto acceptor = bind_listener(io_, "127.0.0.1", 0);
        if (!acceptor) throw std::runtime_error(acceptor.error());
        port_ = acceptor->local_endpoint().port();
        asio::co_spawn(io_, serve_plain(std::move(acceptor.value()), signing_in(test_routes(hub_).as_handler())),
                       asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~LimitedServer() {
        io_.stop();
        for (auto& t : threads_) t.join();
        set_connection_limits(saved_);
    }
    unsigned short port() const { return port_; }

private:
    ConnectionLimits saved_;
    asio::io_context io_;
    std::shared_ptr<pylk::Hub> hub_;
    unsigned short port_ = 0;
    std::vector<std::thread> threads_;
};

ConnectionLimits limits(std::chrono::milliseconds head, std::chrono::milliseconds idle, std::size_t max = 512,
                        std::chrono::milliseconds progress = 60s) {
    ConnectionLimits l;
    l.head = head;
    l.idle = idle;
    l.max_connections = max;
    l.progress = progress;
    return l;
}

// A raw client socket.
class Raw {
public:
    explicit Raw(unsigned short port) : socket_(port) {}
    void close() { socket_.close(); }
    // Closes with a reset (RST) instead of a FIN.
    void reset() { socket_.reset(); }
    void half_close() { socket_.half_close(); }
    bool send(std::string_view data) { return socket_.send(data); }
    // Reads what arrives within `within`; false once the server closed or reset.
    bool read_for(std::chrono::milliseconds within) {
        const auto end = Clock::now() + within;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left <= 0ms) return true;
            auto some = socket_.receive(left);
            received += some.bytes;
            if (some.ended) return false;
        }
    }
    // True once the server has ended the connection (within the patience).
    bool closed_by_server(std::chrono::milliseconds within = patience) {
        const auto end = Clock::now() + within;
        while (Clock::now() < end) {
            if (!read_for(100ms)) return true;
        }
        return false;
    }
    // Reads until at least `size` bytes have come in all; false when the server ended
    // the connection first or they did not come within the patience.
    bool received_at_least(std::size_t size) {
        const auto end = Clock::now() + patience;
        while (received.size() < size) {
            if (Clock::now() > end || !read_for(5ms)) return received.size() >= size;
        }
        return true;
    }
    bool received_contains(std::string_view text, std::chrono::milliseconds within = patience) {
        const auto end = Clock::now() + within;
        while (received.find(text) == std::string::npos) {
            if (Clock::now() > end || !read_for(20ms)) return received.find(text) != std::string::npos;
        }
        return true;
    }
    std::string received;

private:
    test_support::LoopbackClient socket_;
};

// A client served "/hello", signed in (as a viewer) or not, its connection kept.
std::unique_ptr<Raw> served_client(unsigned short port, bool viewer) {
    auto client = std::make_unique<Raw>(port);
    EXPECT_TRUE(client->send("GET /hello HTTP/1.1\r\nHost: x\r\n" + std::string(viewer ? viewer_auth : "") + "\r\n"));
    EXPECT_TRUE(client->received_contains("hello"));
    client->received.clear();
    return client;
}

// --- HTTP/2 frames, written by hand so that streams can be reset at will -------------

using test_support::h2::data_frame;
using test_support::h2::frame;
using test_support::h2::get_frame;
using test_support::h2::headers_frame;
using test_support::h2::preface;
using test_support::h2::reset_frame;
using test_support::h2::settings_frame;
using test_support::h2::window_update_frame;

// A valid SETTINGS frame long enough never to arrive whole when sent a byte at a time.
std::string long_settings_frame() {
    std::string entries;
    for (int i = 0; i < 1000; ++i) entries += std::string("\0\x3\0\0\0\x64", 6);  // max concurrent streams 100
    return frame(0x4, 0, 0, entries);
}

constexpr std::string_view long_wait = "/wait?timeout=600000&idle=600000";

}  // namespace

TEST(ConnectionLimits, HeadsThatDoNotArriveInTimeLoseTheConnection) {
    LimitedServer server(limits(500ms, 60s));
    struct Case {
        const char* name;
        std::string first;    // sent at once
        std::string trickle;  // then one byte of it every 100 ms, for ever
    };
    const std::vector<Case> cases = {
        {"silent client", "", ""},
        {"HTTP/1.1 head trickling in", "GET /hello HTTP/1.1\r\nHost: x\r\n", std::string(100000, 'x')},
        {"part of the HTTP/2 preface", std::string(preface.substr(0, 10)), ""},
        {"HTTP/2 preface without SETTINGS", std::string(preface), ""},
        {"HTTP/2 SETTINGS trickling in", std::string(preface), long_settings_frame()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Raw client(server.port());
        ASSERT_TRUE(client.send(c.first));
        std::size_t sent = 0;
        bool closed = false;
        const auto end = Clock::now() + patience;
        while (!closed && Clock::now() < end) {
            if (sent < c.trickle.size() && !client.send(c.trickle.substr(sent++, 1))) closed = true;
            if (!closed) closed = !client.read_for(100ms);
        }
        EXPECT_TRUE(closed);
        EXPECT_EQ(client.received.find("HTTP/1.1 200"), std::string::npos);
    }
    // A client that sends its head in time is served.
    Raw client(server.port());
    ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(client.received_contains("hello"));
}

TEST(ConnectionLimits, IdleConnectionsAreClosed) {
    LimitedServer server(limits(600s, 500ms));  // the head limit must not be what closes them
    {
        SCOPED_TRACE("HTTP/1.1 keep-alive after an answer");
        Raw client(server.port());
        ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(client.received_contains("hello"));
        EXPECT_TRUE(client.closed_by_server());
    }
    {
        SCOPED_TRACE("HTTP/2 with no stream after an answer");
        Raw client(server.port());
        ASSERT_TRUE(client.send(std::string(preface) + settings_frame() + get_frame(1, "/hello")));
        ASSERT_TRUE(client.received_contains("hello"));
        EXPECT_TRUE(client.closed_by_server());
    }
}

// Nor do they stall: their waiting is theirs, not a body's.
TEST(ConnectionLimits, RunningWaitsAndWebSocketsAreNotIdle) {
    LimitedServer server(limits(30s, 300ms, 512, 300ms));
    test_support::WsClient ws(server.port(), "/ws");
    Raw http1(server.port());
    ASSERT_TRUE(http1.send("GET " + std::string(long_wait) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    Raw http2(server.port());
    ASSERT_TRUE(http2.send(std::string(preface) + settings_frame() + get_frame(1, long_wait)));
    ASSERT_TRUE(eventually([] { return live_handlers() == 3; }));

    // Well past the idle limit, a few times over.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(http1.read_for(100ms));
        ASSERT_TRUE(http2.read_for(100ms));
        ASSERT_TRUE(ws.send_text("ping " + std::to_string(i)));
        auto echo = ws.read();
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->data, "ping " + std::to_string(i));
    }
    EXPECT_EQ(live_handlers(), 3u);
    EXPECT_EQ(http1.received.find("HTTP/1.1"), std::string::npos);  // still waiting
}

TEST(ConnectionLimits, TheCapHoldsAndTheNextConnectionIsServedOnceOneEnds) {
    LimitedServer server(limits(60s, 60s, 3));
    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Raw>(server.port()));
        ASSERT_TRUE(held.back()->send("GET /hello HTTP/1.1\r\nHost: x\r\n" + std::string(viewer_auth) + "\r\n"));
        ASSERT_TRUE(held.back()->received_contains("hello"));  // served, kept alive
    }
    // The kernel completes the handshake, but the server does not take the connection.
    Raw waiting(server.port());
    ASSERT_TRUE(waiting.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(waiting.read_for(1s));
    EXPECT_EQ(waiting.received, "");

    held.front()->close();
    EXPECT_TRUE(waiting.received_contains("hello"));

    // The others are still served.
    auto& last = *held.back();
    last.received.clear();
    ASSERT_TRUE(last.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(last.received_contains("hello"));
}

// At the cap the next client takes the place of the oldest connection that has not signed
// in, and only once it comes; connections that have signed in never give way.
TEST(ConnectionLimits, AtTheCapTheOldestConnectionNotSignedInGivesWay) {
    LimitedServer server(limits(60s, 60s, 4));
    auto served = [&](bool viewer) { return served_client(server.port(), viewer); };
    auto first_viewer = served(true);
    auto older_stranger = served(false);
    auto second_viewer = served(true);
    auto younger_stranger = served(false);
    // Full, but nobody waits: nobody gives way.
    EXPECT_TRUE(older_stranger->read_for(500ms)) << "ended before a client came";

    auto newcomer = served(false);
    EXPECT_TRUE(older_stranger->closed_by_server());
    ASSERT_TRUE(younger_stranger->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(younger_stranger->received_contains("hello")) << "the younger one gave way first";
    // The next one takes the place of the one that is now the oldest not signed in.
    auto next = served(false);
    EXPECT_TRUE(younger_stranger->closed_by_server());
    ASSERT_TRUE(newcomer->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(newcomer->received_contains("hello"));
    for (Raw* viewer : {first_viewer.get(), second_viewer.get()}) {
        ASSERT_TRUE(viewer->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(viewer->received_contains("hello"));
    }
}

// One address keeps only so many connections that have not signed in: a new one takes the
// place of its oldest. Connections that have signed in do not count.
TEST(ConnectionLimits, AnAddressKeepsOnlySoManyConnectionsNotSignedIn) {
    ConnectionLimits l = limits(60s, 60s);
    l.max_unauthenticated_per_address = 2;
    LimitedServer server(l);
    auto served = [&](bool viewer) { return served_client(server.port(), viewer); };
    std::vector<std::unique_ptr<Raw>> viewers;
    for (int i = 0; i < 4; ++i) viewers.push_back(served(true));  // more than the cap, all kept
    auto oldest = served(false);
    auto second = served(false);
    auto third = served(false);
    EXPECT_TRUE(oldest->closed_by_server());
    for (Raw* kept : {second.get(), third.get()}) {
        ASSERT_TRUE(kept->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(kept->received_contains("hello"));
    }
    for (auto& viewer : viewers) {
        ASSERT_TRUE(viewer->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(viewer->received_contains("hello"));
    }
}

// Clients on several threads open and drop connections at the cap as fast as they can:
// silent ones, ones that ask without the password and stay, half heads, ones that sign
// in and leave, resets. Connections that signed in are never ended while this goes on,
// and a new viewer is served afterwards.
TEST(ConnectionLimits, ClientsChurningAtTheCapNeverEndASignedInConnection) {
    ConnectionLimits l = limits(60s, 60s, 8);
    l.max_unauthenticated_per_address = 3;
    LimitedServer server(l);
    std::vector<std::unique_ptr<Raw>> viewers;
    for (int i = 0; i < 3; ++i) {
        viewers.push_back(std::make_unique<Raw>(server.port()));
        ASSERT_TRUE(viewers.back()->send("GET /hello HTTP/1.1\r\nHost: x\r\n" + std::string(viewer_auth) + "\r\n"));
        ASSERT_TRUE(viewers.back()->received_contains("hello"));
        viewers.back()->received.clear();
    }
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::vector<std::thread> churners;
    for (int t = 0; t < 4; ++t) {
        churners.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            std::vector<std::unique_ptr<Raw>> held;
            while (!stop) {
                std::unique_ptr<Raw> client;
                try {
                    client = std::make_unique<Raw>(server.port());
                } catch (const std::exception&) {
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                ++opened;
                switch (random() % 5) {
                    case 0:
                        break;  // silent
                    case 1:
                        client->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
                        break;
                    case 2:
                        client->send("GET /hello HTTP/1.1\r\nHost: ");
                        break;
                    case 3:  // signs in (or finds its connection taken first) and leaves
                        client->send("GET /hello HTTP/1.1\r\nHost: x\r\n" + std::string(viewer_auth) + "\r\n");
                        client->received_contains("hello", 50ms);
                        continue;
                    case 4:
                        client->reset();
                        continue;
                }
                held.push_back(std::move(client));
                if (held.size() > 6) held.erase(held.begin() + static_cast<long>(random() % held.size()));
            }
        });
    }
    const auto until = Clock::now() + 4s;
    int rounds = 0;
    while (Clock::now() < until) {
        for (auto& viewer : viewers) {
            ASSERT_TRUE(viewer->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
            ASSERT_TRUE(viewer->received_contains("hello")) << "a signed-in connection was ended";
            viewer->received.clear();
        }
        ++rounds;
    }
    stop = true;
    for (auto& churner : churners) churner.join();
    EXPECT_GT(opened.load(), 100) << "the churn never got going";
    Raw late(server.port());
    ASSERT_TRUE(late.send("GET /hello HTTP/1.1\r\nHost: x\r\n" + std::string(viewer_auth) + "\r\n"));
    EXPECT_TRUE(late.received_contains("hello"));
    std::printf("%d rounds of the viewers, %d connections opened by the churn\n", rounds, opened.load());
}

// A refused sign-in is answered and the connection ends; an answer on a connection kept
// alive does not end it.
TEST(ConnectionLimits, ARefusedSignInEndsTheConnection) {
    LimitedServer server(limits(60s, 60s));
    Raw refused(server.port());
    ASSERT_TRUE(refused.send("GET /refused HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(refused.closed_by_server());
    EXPECT_NE(refused.received.find("HTTP/1.1 401"), std::string::npos) << refused.received;
    Raw kept(server.port());
    ASSERT_TRUE(kept.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(kept.received_contains("hello"));
    EXPECT_TRUE(kept.read_for(1s)) << "closed after an answer it may keep";
}

// A connection that has not signed in has the short head limit, for its first head and
// any later one; one that has signed in has the longer limit for its later heads.
TEST(ConnectionLimits, HeadsOfConnectionsNotSignedInHaveTheShortLimit) {
    ConnectionLimits l = limits(60s, 60s);
    l.unauthenticated_head = 300ms;
    LimitedServer server(l);
    Raw silent(server.port());
    EXPECT_TRUE(silent.closed_by_server(30s));
    Raw stranger(server.port());
    ASSERT_TRUE(stranger.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(stranger.received_contains("hello"));
    ASSERT_TRUE(stranger.send("GET /hello HTTP/1.1\r\n"));  // a later head, never finished
    EXPECT_TRUE(stranger.closed_by_server(30s));

    Raw viewer(server.port());
    ASSERT_TRUE(viewer.send("GET /hello HTTP/1.1\r\nHost: x\r\n" + std::string(viewer_auth) + "\r\n"));
    ASSERT_TRUE(viewer.received_contains("hello"));
    viewer.received.clear();
    ASSERT_TRUE(viewer.send("GET /hello HTTP/1.1\r\n"));
    EXPECT_TRUE(viewer.read_for(1500ms)) << "a viewer's head was cut off at the short limit";
    ASSERT_TRUE(viewer.send("Host: x\r\n\r\n"));
    EXPECT_TRUE(viewer.received_contains("hello"));
}

TEST(Http2Handlers, ResetStreamsAndAnEndedConnectionCancelTheirHandlers) {
    LimitedServer server(limits(60s, 60s));
    constexpr std::uint32_t streams = 60;
    {
        SCOPED_TRACE("streams reset one by one");
        Raw client(server.port());
        std::string opening = std::string(preface) + settings_frame();
        for (std::uint32_t i = 0; i < streams; ++i) opening += get_frame(2 * i + 1, long_wait);
        ASSERT_TRUE(client.send(opening));
        ASSERT_TRUE(eventually([] { return live_handlers() == streams; })) << live_handlers();
        std::string resets;
        for (std::uint32_t i = 0; i < streams; ++i) resets += reset_frame(2 * i + 1);
        ASSERT_TRUE(client.send(resets));
        EXPECT_TRUE(eventually([] { return live_handlers() == 0; })) << live_handlers();
        // The connection itself is still good.
        ASSERT_TRUE(client.send(get_frame(2 * streams + 1, "/hello")));
        EXPECT_TRUE(client.received_contains("hello"));
    }
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "connection reset" : "connection closed");
        Raw client(server.port());
        std::string opening = std::string(preface) + settings_frame();
        for (std::uint32_t i = 0; i < streams; ++i) opening += get_frame(2 * i + 1, long_wait);
        ASSERT_TRUE(client.send(opening));
        ASSERT_TRUE(eventually([] { return live_handlers() == streams; })) << live_handlers();
        if (reset) {
            client.reset();
        } else {
            client.close();
        }
        EXPECT_TRUE(eventually([] { return live_handlers() == 0; })) << live_handlers();
    }
}

TEST(Http1Handlers, AClientThatGoesAwayEndsItsHandler) {
    LimitedServer server(limits(60s, 60s));
    struct Case {
        const char* name;
        std::string request;  // head and what follows it
        bool reads_first_piece;
        enum { half_close, reset } leave;
    };
    const std::string upload_head = "POST /slow-upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";
    const std::string ignore_head = "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";
    const std::string pipelined = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::vector<Case> cases = {
        {"upload half-closed with its body unread", upload_head + std::string(5000, 'a'), true, Case::half_close},
        {"upload reset with its body unread", upload_head + std::string(5000, 'a'), true, Case::reset},
        {"unread body, half-closed", ignore_head + std::string(3000, 'b'), false, Case::half_close},
        {"unread body, reset", ignore_head + std::string(3000, 'b'), false, Case::reset},
        {"long poll with a pipelined request, half-closed",
         "GET " + std::string(long_wait) + " HTTP/1.1\r\nHost: x\r\n\r\n" + pipelined, false, Case::half_close},
        {"long poll with a pipelined request, reset",
         "GET " + std::string(long_wait) + " HTTP/1.1\r\nHost: x\r\n\r\n" + pipelined, false, Case::reset},
    };
    std::vector<std::string> not_run;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every half-close here comes after bytes the server has not read yet.
        if (c.leave == Case::half_close && test_support::under_wine()) {
            not_run.push_back(c.name);
            continue;
        }
        body_bytes_read = 0;
        Raw client(server.port());
        ASSERT_TRUE(client.send(c.request));
        ASSERT_TRUE(eventually([] { return live_handlers() == 1; }));
        if (c.reads_first_piece) {
            ASSERT_TRUE(eventually([] { return body_bytes_read.load() > 0; }));
        }
        if (c.leave == Case::half_close) {
            client.half_close();
        } else {
            client.reset();
        }
        EXPECT_TRUE(eventually([] { return live_handlers() == 0; })) << live_handlers();
        if (c.leave == Case::half_close) {
            EXPECT_TRUE(client.closed_by_server());
        }
    }
    if (!not_run.empty()) {
        std::string names;
        for (const auto& name : not_run) names += (names.empty() ? "" : ", ") + name;
        GTEST_SKIP()
            << "wine: WSAPoll reports no POLLHUP for the peer's FIN while unread bytes wait before it; not run: "
            << names;
    }
}

TEST(Http1Handlers, ABodyThatArrivesInPiecesWhileTheWatchRunsIsReadWhole) {
    LimitedServer server(limits(60s, 60s));
    Raw client(server.port());
    constexpr int pieces = 20;
    ASSERT_TRUE(
        client.send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(pieces * 700) + "\r\n\r\n"));
    body_bytes_read = 0;
    for (int i = 0; i < pieces; ++i) {
        ASSERT_TRUE(client.send(std::string(700, 'c')));
        // Each piece is taken before the next is sent, so every read waits on the socket.
        ASSERT_TRUE(eventually([&] { return body_bytes_read.load() == (i + 1) * 700; })) << i;
    }
    EXPECT_TRUE(client.received_contains(std::to_string(pieces * 700)));
    EXPECT_NE(client.received.find("HTTP/1.1 200"), std::string::npos);
}

namespace {

TEST(Http1Bodies, ADeclaredLengthIsSentAsSuchAndABrokenPromiseEndsTheConnection) {
    LimitedServer server(limits(60s, 60s));
    {
        Raw client(server.port());
        ASSERT_TRUE(client.send("GET /promise-kept HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(client.received_contains("hello"));
        EXPECT_NE(client.received.find("Content-Length: 10\r\n"), std::string::npos) << client.received;
        EXPECT_NE(client.received.find("\r\n\r\n1234512345HTTP/1.1 200"), std::string::npos) << client.received;
        EXPECT_EQ(client.received.find("chunked"), std::string::npos) << client.received;
    }
    {
        // The client must never take the 5 bytes for the whole body: the connection ends.
        Raw client(server.port());
        ASSERT_TRUE(client.send("GET /promise-broken HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(client.closed_by_server());
        EXPECT_NE(client.received.find("Content-Length: 10\r\n"), std::string::npos) << client.received;
        EXPECT_TRUE(client.received.ends_with("\r\n\r\n12345")) << client.received;
    }
}

TEST(Http1Bodies, AnAnswerBeforeTheBodysEndReachesTheClient) {
    LimitedServer server(limits(60s, 60s));
    Raw client(server.port());
    ASSERT_TRUE(client.send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n\r\n"));
    // The body keeps coming after the answer, more of it than the sockets can hold; the
    // server reads it away instead of resetting the connection, which would fail the
    // client's sending and could discard the answer unread.
    const std::string piece(65536, 'b');
    bool sent_all = true;
    for (int i = 0; i < 256 && sent_all; ++i) sent_all = client.send(piece);
    EXPECT_TRUE(sent_all);
    EXPECT_TRUE(client.received_contains("too large")) << client.received;
    EXPECT_NE(client.received.find("HTTP/1.1 413"), std::string::npos) << client.received;
}

}  // namespace

namespace {

// --- progress deadlines ------------------------------------------------------------

constexpr auto progress_limit = 500ms;

TEST(Progress, ABodyOrAnAnswerThatStallsEndsTheExchange) {
    LimitedServer server(limits(60s, 60s, 512, progress_limit));
    struct Case {
        const char* name;
        std::string sent;  // then nothing more is sent, and nothing is read
        bool serves_on;    // only the stream ends (HTTP/2): the connection serves on
        // HTTP/1.1's deadline closes the socket under a pending write without shutting it
        // down first (Beast's timeout); wine does not end a pending send on closesocket alone.
        bool wine_cannot = false;
    };
    const std::string http2_opening = std::string(preface) + settings_frame();
    // Windows as large as they go: only the socket holds the server back.
    const std::string wide_open = std::string(preface) + frame(0x4, 0, 0, std::string("\0\x4\x7f\xff\xff\xff", 6)) +
                                  window_update_frame(0, 0x7fffffff - 65535);
    const std::vector<Case> cases = {
        {"HTTP/1.1 body that stops coming",
         "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'a'), false},
        {"HTTP/1.1 answer nobody reads", "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n", false, true},
        {"HTTP/2 body that stops coming",
         http2_opening + headers_frame(1, "POST", "/count", false) + data_frame(1, std::string(1000, 'a')), true},
        // The stream's window (64 KiB) is never opened again; the connection's is, for
        // the request that follows.
        {"HTTP/2 answer nobody takes", http2_opening + window_update_frame(0, 1u << 30) + get_frame(1, "/endless"),
         true},
        {"HTTP/2 connection nobody reads", wide_open + get_frame(1, "/endless"), false},
    };
    std::vector<std::string> not_run;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.wine_cannot && test_support::under_wine()) {
            not_run.push_back(c.name);
            continue;
        }
        Raw client(server.port());
        ASSERT_TRUE(client.send(c.sent));
        ASSERT_TRUE(eventually([] { return live_handlers() == 1; }));
        EXPECT_TRUE(eventually([] { return live_handlers() == 0; })) << live_handlers();
        if (c.serves_on) {
            ASSERT_TRUE(client.send(get_frame(3, "/hello")));
            EXPECT_TRUE(client.received_contains("hello"));
        } else {
            EXPECT_TRUE(client.closed_by_server());
        }
    }
    if (!not_run.empty()) {
        std::string names;
        for (const auto& name : not_run) names += (names.empty() ? "" : ", ") + name;
        GTEST_SKIP() << "wine: closesocket alone does not end a pending overlapped WSASend; not run: " << names;
    }
}

// The limit is on a stall, not on the whole: a body that trickles in over several times
// the limit is read whole, over either protocol.
TEST(Progress, ABodyThatKeepsComingIsReadWhole) {
    LimitedServer server(limits(60s, 60s, 512, progress_limit));
    constexpr int pieces = 12;
    const std::string piece(100, 't');
    for (bool http2 : {false, true}) {
        SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
        Raw client(server.port());
        const std::string length = std::to_string(pieces * piece.size());
        ASSERT_TRUE(client.send(http2 ? std::string(preface) + settings_frame() +
                                            headers_frame(1, "POST", "/count", false, {{"content-length", length}})
                                      : "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\n"));
        for (int i = 0; i < pieces; ++i) {
            std::this_thread::sleep_for(progress_limit / 4);
            ASSERT_TRUE(client.send(http2 ? data_frame(1, piece, i + 1 == pieces) : piece)) << i;
        }
        EXPECT_TRUE(client.received_contains(length)) << client.received;
    }
}

// --- folder downloads that the client breaks off ----------------------------------------

// True when the pool runs `threads` jobs at the same time: none of its threads is kept.
bool pool_threads_free(common::BlockingPool& pool, int threads) {
    auto arrived = std::make_shared<std::atomic<int>>(0);
    auto release = std::make_shared<std::atomic<bool>>(false);
    for (int i = 0; i < threads; ++i) {
        asio::post(pool.executor(), [arrived, release] {
            arrived->fetch_add(1);
            const auto end = Clock::now() + patience;
            while (!release->load() && Clock::now() < end) std::this_thread::sleep_for(1ms);
        });
    }
    const bool all = eventually([&] { return arrived->load() == threads; });
    release->store(true);
    return all;
}

TEST(Downloads, ArchivesBrokenOffAtAnyPointLeaveEveryPoolThreadFree) {
    test_support::TempDir tmp;
    zip_folder = tmp / "top";
    std::filesystem::create_directories(zip_folder);
    // Sparse and stored: far more than the pipe and the sockets hold, at no cost.
    for (const char* name : {"a.iso", "b.zip"}) {
        std::ofstream(zip_folder / name).close();
        std::filesystem::resize_file(zip_folder / name, 64u << 20);
    }
    constexpr int threads = 2;
    zip_pool = std::make_shared<common::BlockingPool>(threads);
    LimitedServer server(limits(60s, 60s));

    enum class Leave { close, reset, reset_stream };
    struct Case {
        const char* name;
        bool http2;
        Leave leave;
        std::size_t most;  // the most bytes read before leaving
    };
    // HTTP/2's stream window (64 KiB) is never opened again: the rest waits in the server.
    const std::vector<Case> cases = {
        {"HTTP/1.1 closed", false, Leave::close, 8u << 20},
        {"HTTP/1.1 reset", false, Leave::reset, 8u << 20},
        {"HTTP/2 stream reset", true, Leave::reset_stream, 60000},
        {"HTTP/2 connection closed", true, Leave::close, 60000},
    };
    std::mt19937 random(45);
    for (int round = 0; round < 10; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            Raw client(server.port());
            ASSERT_TRUE(client.send(c.http2 ? std::string(preface) + settings_frame() + get_frame(1, "/zip")
                                            : "GET /zip HTTP/1.1\r\nHost: x\r\n\r\n"));
            ASSERT_TRUE(client.received_at_least(std::uniform_int_distribution<std::size_t>(0, c.most)(random)));
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 20)(random)));
            switch (c.leave) {
                case Leave::close:
                    client.close();
                    break;
                case Leave::reset:
                    client.reset();
                    break;
                case Leave::reset_stream:
                    ASSERT_TRUE(client.send(reset_frame(1)));
                    break;
            }
            ASSERT_TRUE(eventually([] { return live_handlers() == 0; })) << live_handlers();
        }
    }
    EXPECT_TRUE(pool_threads_free(*zip_pool, threads));
}

// --- what comes along with an upgrade request -------------------------------------

// A masked text frame, as a browser sends it.
std::string masked_text(std::string_view text) {
    const std::string mask = "\x12\x34\x56\x78";
    std::string out = "\x81";
    out += static_cast<char>(0x80 | text.size());
    out += mask;
    for (std::size_t i = 0; i < text.size(); ++i) out += static_cast<char>(text[i] ^ mask[i % 4]);
    return out;
}

// The server's unmasked answer frame.
std::string plain_text(std::string_view text) {
    return "\x81" + std::string(1, static_cast<char>(text.size())) + std::string(text);
}

TEST(Http1Upgrade, FramesSentWithTheUpgradeRequestAreRead) {
    LimitedServer server(limits(60s, 60s));
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    struct Case {
        const char* name;
        std::string with_request;  // in the same write as the request
        std::string later;         // once the switch is answered
        std::vector<std::string> echoes;
    };
    const std::string first = masked_text("first"), second = masked_text("second");
    const std::vector<Case> cases = {
        {"one frame", first, "", {"first"}},
        {"two frames", first + second, "", {"first", "second"}},
        {"a frame and the start of another", first + second.substr(0, 4), second.substr(4), {"first", "second"}},
        {"nothing", "", first, {"first"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Raw client(server.port());
        ASSERT_TRUE(client.send(upgrade + c.with_request));
        ASSERT_TRUE(client.received_contains("\r\n\r\n"));
        EXPECT_TRUE(client.received.starts_with("HTTP/1.1 101")) << client.received;
        if (!c.later.empty()) {
            ASSERT_TRUE(client.send(c.later));
        }
        std::string expected = client.received.substr(0, client.received.find("\r\n\r\n") + 4);
        for (const auto& echo : c.echoes) expected += plain_text(echo);
        EXPECT_TRUE(client.received_contains(plain_text(c.echoes.back())));
        EXPECT_EQ(client.received, expected);
    }
}

}  // namespace
