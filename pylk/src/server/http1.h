// Serving one HTTP/1.1 connection (plain or TLS stream) with the server's handler:
// keep-alive, streamed request and response bodies, HEAD, and the WebSocket upgrade.
#pragma once

#include "common/log.h"
#include "server/http.h"
#include "server/ws_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <exception>
#include <optional>

namespace pylk::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace detail {

template <class Stream>
class Http1BodyReader final : public BodyReader {
public:
    Http1BodyReader(Stream& stream, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::buffer_body>& parser)
        : stream_(stream), buffer_(buffer), parser_(parser) {}

    asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer out) override {
        while (!parser_.is_done()) {
            auto& body = parser_.get().body();
            body.data = out.data();
            body.size = out.size();
            auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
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
};

template <class Stream>
class ChunkWriter final : public BodyWriter {
public:
    ChunkWriter(Stream& stream, bhttp::response_serializer<bhttp::buffer_body>& serializer,
                bhttp::response<bhttp::buffer_body>& response)
        : stream_(stream), serializer_(serializer), response_(response) {}

    asio::awaitable<error_code> write(asio::const_buffer chunk) override {
        if (chunk.size() == 0) co_return error_code{};
        response_.body().data = const_cast<void*>(chunk.data());
        response_.body().size = chunk.size();
        response_.body().more = true;
        auto [ec, n] = co_await bhttp::async_write(stream_, serializer_, asio::as_tuple(asio::use_awaitable));
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) failed_ = true;
        co_return ec;
    }

    bool failed() const { return failed_; }

private:
    Stream& stream_;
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

// Completes when the client has closed or reset the connection. Bytes that arrive
// (a pipelined request) are only peeked at and left for the connection to read; the
// watch then only ends by cancellation.
inline asio::awaitable<void> peer_gone(asio::ip::tcp::socket& socket) {
    char byte;
    auto [ec, n] = co_await socket.async_receive(asio::buffer(&byte, 1), asio::socket_base::message_peek,
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;  // the handler answered first
    if (!ec && n > 0) {
        asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::use_awaitable);  // ends (throws) when cancelled
    }
}

}  // namespace detail

// `buffer` may hold bytes already read from the connection.
template <class Stream>
asio::awaitable<void> serve_http1(Stream stream, Handler handler, std::string peer, beast::flat_buffer buffer = {}) {
    for (;;) {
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

        auto& message = parser.get();
        Request request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message) request.headers.insert(field.name_string(), field.value());
        request.websocket_upgrade = beast::websocket::is_upgrade(message);
        request.peer = peer;
        auto body_reader = std::make_shared<detail::Http1BodyReader<Stream>>(stream, buffer, parser);
        request.body = body_reader;
        const bool head = message.method() == bhttp::verb::head;
        const bool client_keep_alive = parser.keep_alive();

        // A request without a body leaves the connection silent while its handler runs
        // (a long poll may wait minutes): when the client hangs up meanwhile, the
        // handler is cancelled and the connection ends.
        std::optional<Response> answered;
        if (body_reader->done()) {
            using namespace asio::experimental::awaitable_operators;
            auto outcome = co_await (detail::run_handler(handler, request) ||
                                     detail::peer_gone(beast::get_lowest_layer(stream).socket()));
            if (outcome.index() == 1) co_return;
            answered = std::move(std::get<0>(outcome));
        } else {
            answered = co_await detail::run_handler(handler, request);
        }
        Response response = std::move(*answered);

        if (response.upgrade && request.websocket_upgrade) {
            beast::websocket::stream<Stream> ws(std::move(stream));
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
        bool keep_alive = client_keep_alive && body_reader->done();
        res.keep_alive(keep_alive);

        if (auto* producer = std::get_if<BodyProducer>(&response.body)) {
            res.chunked(true);
            bhttp::response_serializer<bhttp::buffer_body> serializer(res);
            if (head) {
                auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
            } else {
                auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                detail::ChunkWriter<Stream> writer(stream, serializer, res);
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
                auto [end_ec, m] = co_await bhttp::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
                if (end_ec) co_return;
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
            auto [ec, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
        if (!keep_alive) {
            close_stream(stream);
            co_return;
        }
    }
}

}  // namespace pylk::http
