// The HTTP CONNECT exchange that opens a tunnel through a proxy: the request as one buffer,
// the reply head read one byte at a time (so nothing behind it is taken from the connection)
// and the status check.
#pragma once

#include "common/result.h"
#include "net/url.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbra::proxy_connect {

inline constexpr std::size_t max_reply_head = 16384;
inline constexpr std::size_t reply_buffer_capacity = 512;
inline constexpr const char* proxy_closed_error = "HTTP proxy closed connection during CONNECT handshake";

// "host:port", or "[host]:port" for a bare IPv6 address.
std::string connect_target(std::string_view host, std::uint16_t port);

// The CONNECT request, each line ending in CR LF, with a Basic Proxy-Authorization line
// when the proxy URL carries a user name or a password (taken as the URL writes them).
std::string connect_request(std::string_view target, const net::Url& proxy);

// "HTTP proxy response header exceeded 16384 bytes"
std::string reply_head_too_long_error();

// Reads until the buffer ends with the blank line of the reply head.
template <class Stream>
boost::asio::awaitable<common::Result<void>> read_connect_response(Stream& stream, std::string& buffer) {
    for (;;) {
        if (buffer.size() > 3 && std::string_view(buffer).ends_with("\r\n\r\n")) co_return common::Result<void>();
        if (buffer.size() >= max_reply_head) co_return common::make_error(reply_head_too_long_error());
        char byte = 0;
        auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(&byte, 1),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec == boost::asio::error::eof || (!ec && n == 0)) co_return common::make_error(proxy_closed_error);
        if (ec) co_return common::make_error(ec.message());
        buffer += byte;
    }
}

// Success when the reply's status code is 200, else "HTTP proxy rejected CONNECT to {}: {}"
// with the target and the whole status line.
common::Result<void> check_connect_reply(std::string_view reply, std::string_view target);

}  // namespace nimbra::proxy_connect
