// One client connection to the server's real listener and connection code on loopback:
// the client sends its bytes, half-closes and reads everything the server answers. The
// connection and every handler it started must then end on the server's side; one
// that still runs 5 s after its client went away has a handler or stream that never
// learnt so, and the process aborts. The server takes a half-close for its client's
// leaving, so a handler that has to wait (for body bytes, for time) is mostly cancelled
// rather than answered; that end is what is checked here. The routes are the server's
// own (the page, /healthz, /stats, /ws, the wait routes) beside stand-ins for handlers
// that read bodies slowly, ignore them, stream their answer or echo a WebSocket. One
// io_context and listener per process. With PYLK_FUZZ_SHOW set, the server's answers
// go to standard error.
#pragma once

#include "common/log.h"
#include "server/content.h"
#include "server/http.h"
#include "server/http2.h"
#include "server/listener.h"
#include "server/router.h"
#include "server/routes.h"
#include "support/event_text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pylk::fuzz {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class LoopbackServer {
public:
    // A client's bytes beyond this are not sent: a handler that leaves its body unread
    // would rightly stall a client that keeps writing.
    static constexpr std::size_t max_input = 64 * 1024;
    static constexpr auto patience = 5s;

    static LoopbackServer& get() {
        static LoopbackServer* server = new LoopbackServer();  // lives until the process ends
        return *server;
    }

    // Sends `prefix` and `input` as one client connection, half-closes, and runs until
    // the server has ended that connection.
    void exchange(std::string_view prefix, std::string_view input) {
        auto state = std::make_shared<Exchange>();
        asio::co_spawn(io_, client(endpoint_, std::string(prefix) + std::string(input), state),
                       [](std::exception_ptr e) {
                           if (!e) return;
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               std::fprintf(stderr, "the client failed: %s\n", ex.what());
                           }
                           std::abort();
                       });
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            // HTTP/2 runs each exchange as a task of its own beside the connection's.
            if (state->server_done && state->client_done && http::live_handlers() == 0) break;
            io_.run_one_for(100ms);
            const auto now = std::chrono::steady_clock::now();
            if (state->half_closed && now - *state->half_closed > patience) {
                std::fprintf(stderr,
                             "a connection outlives its client by %lld s: connection %s, %zu handlers running, "
                             "client %s\n",
                             static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(patience).count()),
                             state->server_done ? "ended" : "still served", http::live_handlers(),
                             state->client_done ? "saw the end" : "still reading");
                std::abort();
            }
            if (!state->half_closed && now - start > 60s) {
                std::fprintf(stderr, "the client could not send its bytes within 60 s\n");
                std::abort();
            }
        }
    }

private:
    struct Exchange {
        bool client_done = false;
        bool server_done = false;
        std::optional<std::chrono::steady_clock::time_point> half_closed;
    };

    LoopbackServer() : hub_(new_hub().value()), sinks_(*hub_) {
        if (std::getenv("PYLK_LOG")) common::log::init_from_env("PYLK_LOG", nullptr);
        else common::log::init("off", common::log::ColorStyle::never);
        app_.hub = hub_;
        app_.started = Clock::now();
        app_.mic_tx = sinks_.mic_tx;
        app_.audio_enabled = true;
        app_.index_html = make_shared_bytes({'<', 'p', '>', 'h', 'i'});
        app_.favicon = load_favicon(std::nullopt).value();
        // The recording routes need their registry and the blocking pool, as in pylk; a
        // short limit keeps an input that starts a recording quick.
        app_.blocking = std::make_shared<common::BlockingPool>(2);
        app_.recordings = std::make_shared<Recordings>(hub_, std::chrono::milliseconds(50));
        http::Router router = build_router(app_);
        router.merge(stand_ins());
        handler_ = router.as_handler();

        auto acceptor = http::bind_listener(io_, "127.0.0.1", 0);
        if (!acceptor) {
            std::fprintf(stderr, "%s\n", acceptor.error().c_str());
            std::abort();
        }
        endpoint_ = acceptor->local_endpoint();
        http::ConnectionTask serve = [this](
                                         asio::ip::tcp::socket socket, std::string peer,
                                         std::shared_ptr<http::ConnectionStanding> standing) -> asio::awaitable<void> {
            return serve_one(std::move(socket), std::move(peer), std::move(standing));
        };
        asio::co_spawn(io_, http::accept_loop(std::move(acceptor.value()), "pylk::server", std::move(serve)),
                       asio::detached);
    }

    // The one exchange in progress: connections are served one after the other.
    asio::awaitable<void> serve_one(asio::ip::tcp::socket socket, std::string peer,
                                    std::shared_ptr<http::ConnectionStanding> standing) {
        auto state = current_;
        struct MarkDone {
            std::shared_ptr<Exchange> state;
            ~MarkDone() {
                if (state) state->server_done = true;
            }
        } mark{state};
        auto served = http::serve_connection(boost::beast::tcp_stream(std::move(socket)), handler_, std::move(peer),
                                             std::move(standing));
        co_await std::move(served);
    }

    asio::awaitable<void> client(asio::ip::tcp::endpoint endpoint, std::string bytes, std::shared_ptr<Exchange> state) {
        current_ = state;
        asio::ip::tcp::socket socket(io_);
        co_await socket.async_connect(endpoint, asio::use_awaitable);
        if (bytes.size() > max_input) bytes.resize(max_input);
        [[maybe_unused]] auto [write_ec, written] =
            co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        state->half_closed = std::chrono::steady_clock::now();
        char sink[16 * 1024];
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            if (show_answers_) std::fwrite(sink, 1, n, stderr);
        }
        if (show_answers_) std::fprintf(stderr, "\n-- end of answer\n");
        state->client_done = true;
        (void)sinks_.events();
    }

    static http::Router stand_ins();

    asio::io_context io_;
    std::shared_ptr<Hub> hub_;
    test_support::DesktopSinks sinks_;
    AppState app_;
    http::Handler handler_;
    asio::ip::tcp::endpoint endpoint_;
    std::shared_ptr<Exchange> current_;
    const bool show_answers_ = std::getenv("PYLK_FUZZ_SHOW") != nullptr;
};

inline http::Router LoopbackServer::stand_ins() {
    using http::Request;
    using http::Response;
    http::Router router;
    // Reads the whole body and answers its size.
    router.route("POST", "/count", [](Request& request) -> asio::awaitable<Response> {
        std::size_t total = 0;
        char buffer[1024];
        for (;;) {
            auto [ec, n] = co_await request.body->read_some(asio::buffer(buffer));
            if (ec) co_return http::text_response(400, "text/plain", "broken");
            if (n == 0) break;
            total += n;
        }
        co_return http::text_response(200, "text/plain", std::to_string(total));
    });
    // Reads one piece of its body, then waits long: only its client leaving ends it early.
    router.route("PUT", "/slow", [](Request& request) -> asio::awaitable<Response> {
        char buffer[64];
        co_await request.body->read_some(asio::buffer(buffer));
        asio::steady_timer long_wait(co_await asio::this_coro::executor, 600s);
        co_await long_wait.async_wait(asio::use_awaitable);
        co_return http::text_response(200, "text/plain", "late");
    });
    // Never reads its body and waits long.
    router.route("POST", "/ignore", [](Request&) -> asio::awaitable<Response> {
        asio::steady_timer long_wait(co_await asio::this_coro::executor, 600s);
        co_await long_wait.async_wait(asio::use_awaitable);
        co_return http::text_response(200, "text/plain", "late");
    });
    // A streamed answer in a few chunks.
    router.route("GET", "/stream", [](Request&) -> asio::awaitable<Response> {
        Response response;
        response.headers.set(boost::beast::http::field::content_type, "text/plain");
        response.body = http::BodyProducer([](http::BodyWriter& writer) -> asio::awaitable<void> {
            const std::string piece(3000, 'x');
            for (int i = 0; i < 4; ++i) {
                if (co_await writer.write(asio::buffer(piece))) co_return;
            }
        });
        co_return response;
    });
    router.route("GET", "/echo", [](Request& request) -> asio::awaitable<Response> {
        if (!request.websocket_upgrade) co_return http::text_response(426, "text/plain", "upgrade required");
        Response response;
        response.upgrade = [](std::unique_ptr<http::WsSocket> ws) -> asio::awaitable<void> {
            while (auto message = co_await ws->read()) {
                if (!co_await ws->write(message->binary, asio::buffer(message->data))) break;
            }
        };
        co_return response;
    });
    return router;
}

}  // namespace pylk::fuzz
