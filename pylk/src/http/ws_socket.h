// WebSocket sessions over Beast: the settings every viewer connection gets and the
// adapter to the server's WsSocket interface.
#pragma once

#include "http/http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

namespace pylk::http {

inline constexpr std::size_t ws_message_max = 64u << 20;  // 64 MiB
inline constexpr std::size_t ws_write_buffer = 128u << 10;

template <class Stream>
void configure_websocket(boost::beast::websocket::stream<Stream>& ws) {
    namespace websocket = boost::beast::websocket;
    ws.read_message_max(ws_message_max);
    ws.write_buffer_bytes(ws_write_buffer);
    ws.auto_fragment(false);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
}

template <class Stream>
class BeastWsSocket final : public WsSocket {
public:
    explicit BeastWsSocket(boost::beast::websocket::stream<Stream> ws) : ws_(std::move(ws)) {}

    asio::awaitable<std::optional<WsMessage>> read() override {
        boost::beast::flat_buffer buffer;
        auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        WsMessage message;
        message.binary = !ws_.got_text();
        auto data = buffer.data();
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        message.data.assign(p, p + data.size());
        co_return message;
    }

    asio::awaitable<bool> write(bool binary, asio::const_buffer data) override {
        ws_.binary(binary);
        auto [ec, n] = co_await ws_.async_write(data, asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    asio::awaitable<void> close() override {
        co_await ws_.async_close(boost::beast::websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    }

    asio::any_io_executor get_executor() override { return ws_.get_executor(); }

private:
    boost::beast::websocket::stream<Stream> ws_;
};

template <class Stream>
std::unique_ptr<WsSocket> make_ws_socket(boost::beast::websocket::stream<Stream> ws) {
    return std::make_unique<BeastWsSocket<Stream>>(std::move(ws));
}

// A connection whose first bytes were already read: a client (or a proxy that joins
// packets) may send its first WebSocket frames in the packet of the upgrade request,
// and the HTTP reader has them in its buffer. Reads take those bytes first.
template <class Stream>
class Preloaded : public boost::beast::buffered_read_stream<Stream, boost::beast::flat_buffer> {
public:
    using boost::beast::buffered_read_stream<Stream, boost::beast::flat_buffer>::buffered_read_stream;

    void preload(asio::const_buffer bytes) {
        auto& buffer = this->buffer();
        buffer.commit(asio::buffer_copy(buffer.prepare(bytes.size()), bytes));
    }
};

// The WebSocket's closing handshake ends the stream underneath as it would end it alone.
template <class Stream, class TeardownHandler>
void async_teardown(boost::beast::role_type role, Preloaded<Stream>& stream, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}
template <class Stream>
void teardown(boost::beast::role_type role, Preloaded<Stream>& stream, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

// Ends a stream after a response that was not kept alive.
template <class Stream>
void close_stream(Stream& stream) {
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace pylk::http
