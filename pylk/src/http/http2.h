// HTTP/2 with prior knowledge, behind the same handler and layers as HTTP/1.1: a
// connection that opens with the HTTP/2 preface speaks HTTP/2, any other HTTP/1.1.
// WebSockets come as RFC 8441 extended CONNECT streams with ":protocol" websocket.
#pragma once

#include "http/connection_limits.h"
#include "http/http.h"
#include "http/http1.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pylk::http {

inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A connection's bytes, whatever carries them (TCP, TLS). Used from the
// connection's executor only.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) = 0;
    // Writes some of it: what the connection takes at once, at least one byte.
    virtual asio::awaitable<std::pair<error_code, std::size_t>> write_some(asio::const_buffer data) = 0;
    // Ends the connection; pending reads and writes fail.
    virtual void close() = 0;
    virtual asio::any_io_executor get_executor() = 0;
};

template <class Stream>
class StreamBytes final : public ByteStream {
public:
    explicit StreamBytes(Stream stream) : stream_(std::move(stream)) {}

    asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) override {
        auto [ec, n] = co_await stream_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
        co_return std::pair{ec, n};
    }

    asio::awaitable<std::pair<error_code, std::size_t>> write_some(asio::const_buffer data) override {
        auto [ec, n] = co_await stream_.async_write_some(data, asio::as_tuple(asio::use_awaitable));
        co_return std::pair{ec, n};
    }

    void close() override {
        error_code ignored;
        auto& socket = boost::beast::get_lowest_layer(stream_).socket();
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    asio::any_io_executor get_executor() override { return stream_.get_executor(); }

private:
    Stream stream_;
};

// Serves one HTTP/2 connection; `received` holds the bytes already read from it,
// the client's preface first. The client's first SETTINGS must arrive by
// `head_deadline` (by default the head limit from now).
asio::awaitable<void> serve_http2(std::unique_ptr<ByteStream> stream, std::string received, Handler handler,
                                  std::string peer,
                                  std::optional<std::chrono::steady_clock::time_point> head_deadline = std::nullopt,
                                  std::shared_ptr<ConnectionStanding> standing = {});

// Reads just enough of the first bytes to tell the HTTP/2 preface from anything else,
// then serves the connection with the protocol it speaks. The connection's first
// request head is due within the head limit of a connection not signed in from now.
template <class Stream>
asio::awaitable<void> serve_connection(Stream stream, Handler handler, std::string peer,
                                       std::shared_ptr<ConnectionStanding> standing = {}) {
    const auto head_deadline = std::chrono::steady_clock::now() + head_limit(connection_limits(), false);
    auto& tcp = boost::beast::get_lowest_layer(stream);
    tcp.expires_at(head_deadline);
    boost::beast::flat_buffer buffer;
    auto received = [&] { return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()); };
    while (buffer.size() < http2_preface.size() && http2_preface.starts_with(received())) {
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(http2_preface.size() - buffer.size()),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        buffer.commit(n);
    }
    if (received() == http2_preface) {
        // Named, not temporaries of the co_await: GCC 12 destroys such temporaries
        // twice when a suspended coroutine is destroyed.
        // From here the HTTP/2 connection keeps its own deadlines.
        tcp.expires_never();
        std::unique_ptr<ByteStream> bytes = std::make_unique<StreamBytes<Stream>>(std::move(stream));
        auto served = serve_http2(std::move(bytes), std::string(received()), std::move(handler), std::move(peer),
                                  head_deadline, std::move(standing));
        co_await std::move(served);
    } else {
        co_await serve_http1(std::move(stream), std::move(handler), std::move(peer), std::move(buffer),
                             std::move(standing));
    }
}

}  // namespace pylk::http
