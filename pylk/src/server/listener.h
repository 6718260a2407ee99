// The TCP listener and the plain-HTTP accept loop.
#pragma once

#include "common/result.h"
#include "server/http.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string_view>

namespace pylk::http {

// Resolves the address text and port together (names such as "localhost" work as
// well as IPv4 and IPv6 literals) and binds the first address that binds. Errors
// begin with "bind" and carry the system's error.
common::Result<asio::ip::tcp::acceptor> bind_listener(asio::io_context& io, std::string_view address,
                                                      std::uint16_t port);

// Accepts connections for ever; each connection has Nagle switched off and is served
// on its own strand as a task of its own.
asio::awaitable<void> serve_plain(asio::ip::tcp::acceptor acceptor, Handler handler);

}  // namespace pylk::http
