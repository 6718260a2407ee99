// Serving one HTTP/1.1 connection (plain or TLS stream) with the server's handler:
// keep-alive, streamed request and response bodies, HEAD, and the WebSocket upgrade.
#pragma once

#include "common/log.h"
#include "common/socket.h"
#include "common/text.h"
#include "server/connection_limits.h"
#include "server/http.h"
#include "server/ws_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>
#include <exception>
#include <optional>

namespace pylk::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// How long a connection closing on an unread request body keeps reading it.
constexpr std::chrono::seconds drain_limit{5};

namespace detail {

// Runs the reads and writes of one exchange under the progress limit: the deadline
// is set afresh before each operation, so only a stall ends the exchange, not a slow
// but steady client. Between operations the connection has no deadline of this kind.
template <class Stream>
class ProgressClock {
public:
    ProgressClock(Stream& stream, std::chrono::milliseconds limit) : stream_(stream), limit_(limit) {}
    void arm() { beast::get_lowest_layer(stream_).expires_after(limit_); }
    void disarm() { beast::get_lowest_layer(stream_).expires_never(); }

    // Writes what the serializer holds (only its header with `header_only`), one piece at
    // a time. A body buffer written whole (need_buffer) is success.
    template <class Serializer>
    asio::awaitable<error_code> write(Serializer& serializer, bool header_only = false) {
        if (header_only) serializer.split(true);
        error_code ec;
        while (!ec && !(header_only ? serializer.is_header_done() : serializer.is_done())) {
            arm();
            auto [write_ec, n] =
                co_await bhttp::async_write_some(stream_, serializer, asio::as_tuple(asio::use_awaitable));
            ec = write_ec;
        }
        disarm();
        if (ec == bhttp::error::need_buffer) ec = {};
        co_return ec;
    }

private:
    Stream& stream_;
    std::chrono::milliseconds limit_;
};

template <class Stream>
class Http1BodyReader final : public BodyReader {
public:
    Http1BodyReader(Stream& stream, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::buffer_body>& parser,
                    ProgressClock<Stream>& clock)
        : stream_(stream), buffer_(buffer), parser_(parser), clock_(clock) {}

    asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer out) override {
        // A client that asked to be told before it sends the body (curl does so above
        // 1 MiB) would otherwise wait a second.
        if (!continued_ && !parser_.is_done()) {
            continued_ = true;
            const auto& head = parser_.get();
            if (head.version() == 11 && common::iequals_ascii(head[bhttp::field::expect], "100-continue")) {
                static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
                clock_.arm();
                auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(go_on.data(), go_on.size()),
                                                          asio::as_tuple(asio::use_awaitable));
                clock_.disarm();
                if (ec) co_return std::pair{ec, std::size_t{0}};
            }
        }
        while (!parser_.is_done()) {
            auto& body = parser_.get().body();
            body.data = out.data();
            body.size = out.size();
            clock_.arm();
            auto [ec, n] =
                co_await bhttp::async_read_some(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
            clock_.disarm();
            std::size_t got = out.size() - body.size;
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) co_return std::pair{ec, got};
            if (got > 0) co_return std::pair{error_code{}, got};
        }
        co_return std::pair{error_code{}, std::size_t{0}};
    }

    std::optional<std::uint64_t> content_length() const override {
        if (auto n = parser_.content_length()) return *n;
        return std::nullopt;
    }

    bool done() const { return parser_.is_done(); }

private:
    Stream& stream_;
    beast::flat_buffer& buffer_;
    bhttp::request_parser<bhttp::buffer_body>& parser_;
    ProgressClock<Stream>& clock_;
    bool continued_ = false;
};

template <class Stream>
class ChunkWriter final : public BodyWriter {
public:
    ChunkWriter(ProgressClock<Stream>& clock, bhttp::response_serializer<bhttp::buffer_body>& serializer,
                bhttp::response<bhttp::buffer_body>& response)
        : clock_(clock), serializer_(serializer), response_(response) {}

    asio::awaitable<error_code> write(asio::const_buffer chunk) override {
        if (failed_) co_return error_code(asio::error::broken_pipe);
        if (chunk.size() == 0) co_return error_code{};
        response_.body().data = const_cast<void*>(chunk.data());
        response_.body().size = chunk.size();
        response_.body().more = true;
        auto ec = co_await clock_.write(serializer_);
        if (ec) failed_ = true;
        co_return ec;
    }

    bool failed() const { return failed_; }

private:
    ProgressClock<Stream>& clock_;
    bhttp::response_serializer<bhttp::buffer_body>& serializer_;
    bhttp::response<bhttp::buffer_body>& response_;
    bool failed_ = false;
};

inline Response handler_failure(std::string_view what) {
    common::log::get("pylk::server")->error("request failed: {}", what);
    return text_response(500, "text/plain; charset=utf-8", "internal error\n");
}

// The handler's response; an exception becomes a 500, unless the handler was
// cancelled because its client went away (then nobody reads the answer).
inline asio::awaitable<Response> run_handler(const Handler& handler, Request& request) {
    std::string failure;
    try {
        co_return co_await handler(request);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return empty_response(500);
    co_return handler_failure(failure);
}

// Completes when the client has closed (or half-closed) or reset the connection while
// a handler runs, or when the connection was closed under it (a body read that
// stalled). It never reads: bytes that arrive (a pipelined request, a body the
// handler reads or leaves) stay for the connection. A receive here, meeting the
// stream's end, would make the reactor take the socket for drained, and a body read
// queued behind it would never wake. Readiness only says something arrived; the
// peer's end behind unread bytes shows as its own state, checked every 250 ms as well,
// since a body read ahead of this watch may take the readiness for itself.
inline asio::awaitable<void> peer_gone(asio::ip::tcp::socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    constexpr auto recheck = std::chrono::milliseconds(250);
    asio::steady_timer tick(socket.get_executor());
    for (;;) {
        const auto state = common::socket_state(static_cast<std::uintptr_t>(socket.native_handle()));
        if (state.peer_closed || state.failed) co_return;
        tick.expires_after(recheck);
        if (state.readable) {
            // Unread bytes keep the socket readable: only the clock can tell more.
            auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;  // cancelled: the handler has ended
        } else {
            auto woken =
                co_await (socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                          tick.async_wait(asio::as_tuple(asio::use_awaitable)));
            auto [ec] = woken.index() == 0 ? std::get<0>(woken) : std::get<1>(woken);
            if (ec) co_return;  // the socket is closed, or the handler has ended
        }
    }
}

}  // namespace detail

// `buffer` may hold bytes already read from the connection. The first request's head
// is due by the deadline the caller set on the lowest layer; every later one must
// begin within the idle limit and arrive within the head limit from its first bytes.
template <class Stream>
asio::awaitable<void> serve_http1(Stream stream, Handler handler, std::string peer, beast::flat_buffer buffer = {},
                                  std::shared_ptr<ConnectionStanding> standing = {}) {
    const ConnectionLimits limits = connection_limits();
    auto& tcp = beast::get_lowest_layer(stream);
    for (bool first = true;; first = false) {
        if (!first) {
            if (buffer.size() == 0) {
                tcp.expires_after(limits.idle);
                auto [idle_ec, got] =
                    co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
                if (idle_ec) co_return;  // gone, or idle for too long
                buffer.commit(got);
            }
            tcp.expires_after(head_limit(limits, standing && standing->signed_in()));
        }
        bhttp::request_parser<bhttp::buffer_body> parser;
        parser.body_limit(boost::none);  // no route buffers a body; uploads set their own limit
        auto [read_ec, header_bytes] =
            co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (read_ec) {
            const auto& http_errors = bhttp::make_error_code(bhttp::error::bad_target).category();
            if (read_ec.category() == http_errors && read_ec != bhttp::error::end_of_stream) {
                bhttp::response<bhttp::string_body> bad{bhttp::status::bad_request, 11};
                bad.set(bhttp::field::content_type, "text/plain; charset=utf-8");
                bad.set(bhttp::field::connection, "close");
                bad.body() = "bad request: " + read_ec.message() + "\n";
                bad.prepare_payload();
                co_await bhttp::async_write(stream, bad, asio::as_tuple(asio::use_awaitable));
            }
            co_return;
        }
        // Handlers run without a deadline: a long poll or an upload may take long, and
        // the peer's end is watched for below. Body reads and response writes each have
        // the progress limit.
        tcp.expires_never();

        auto& message = parser.get();
        Request request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message) request.headers.insert(field.name_string(), field.value());
        request.websocket_upgrade = beast::websocket::is_upgrade(message);
        request.peer = peer;
        request.standing = standing;
        detail::ProgressClock<Stream> clock(stream, limits.progress);
        auto body_reader = std::make_shared<detail::Http1BodyReader<Stream>>(stream, buffer, parser, clock);
        request.body = body_reader;
        const bool head = message.method() == bhttp::verb::head;
        const bool client_keep_alive = parser.keep_alive();

        // While its handler runs, a client that hangs up (a long poll may wait minutes, an
        // upload may stall) cancels the handler and ends the connection.
        detail::LiveHandler live;
        std::optional<Response> answered;
        {
            using namespace asio::experimental::awaitable_operators;
            auto outcome = co_await (detail::run_handler(handler, request) || detail::peer_gone(tcp.socket()));
            if (outcome.index() == 1) co_return;
            answered = std::move(std::get<0>(outcome));
        }
        Response response = std::move(*answered);

        if (response.upgrade && request.websocket_upgrade) {
            beast::websocket::stream<Preloaded<Stream>> ws(std::move(stream));
            ws.next_layer().preload(buffer.data());  // frames sent along with the request
            buffer.consume(buffer.size());
            configure_websocket(ws);
            auto [accept_ec] = co_await ws.async_accept(message, asio::as_tuple(asio::use_awaitable));
            if (accept_ec) co_return;  // the connection failed to switch over: no session
            co_await response.upgrade(make_ws_socket(std::move(ws)));
            co_return;
        }

        bhttp::response<bhttp::buffer_body> res;
        res.version(message.version());
        res.result(response.status);
        for (const auto& field : response.headers) res.insert(field.name_string(), field.value());
        // A body the handler left unread cannot be skipped safely: close afterwards.
        // A refused sign-in ends the connection: a client without the password must not
        // keep a slot that viewers need.
        bool keep_alive = client_keep_alive && body_reader->done() && response.status != 401;
        res.keep_alive(keep_alive);

        if (auto* producer = std::get_if<BodyProducer>(&response.body)) {
            if (response.body_length) res.content_length(*response.body_length);
            else res.chunked(true);
            bhttp::response_serializer<bhttp::buffer_body> serializer(res);
            if (co_await clock.write(serializer, true)) co_return;
            if (!head) {
                detail::ChunkWriter<Stream> writer(clock, serializer, res);
                try {
                    co_await (*producer)(writer);
                } catch (const std::exception& e) {
                    common::log::get("pylk::server")->warn("response body failed: {}", e.what());
                    co_return;  // the client sees a truncated chunked body
                }
                if (writer.failed()) co_return;
                res.body().data = nullptr;
                res.body().size = 0;
                res.body().more = false;
                if (co_await clock.write(serializer)) co_return;
            }
        } else {
            const void* data = nullptr;
            std::size_t size = 0;
            if (auto* s = std::get_if<std::string>(&response.body)) {
                data = s->data();
                size = s->size();
            } else if (auto* b = std::get_if<SharedBytes>(&response.body); b && *b) {
                data = (*b)->data();
                size = (*b)->size();
            }
            res.content_length(size);
            res.body().data = head ? nullptr : const_cast<void*>(data);
            res.body().size = head ? 0 : size;
            res.body().more = false;
            bhttp::response_serializer<bhttp::buffer_body> serializer(res);
            if (co_await clock.write(serializer)) co_return;
        }
        if (!keep_alive) {
            close_stream(stream);
            // A client still sending a body nobody reads (an upload refused halfway) must
            // get to read the answer: closing with its bytes unread would reset the
            // connection and could throw the answer away. Drain for a while first.
            if (!body_reader->done()) {
                tcp.expires_after(drain_limit);
                std::array<char, 16384> scratch;
                for (;;) {
                    auto [drain_ec, n] =
                        co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
                    if (drain_ec) break;
                }
            }
            co_return;
        }
    }
}

}  // namespace pylk::http
