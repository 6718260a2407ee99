// The TCP listener and the accept loops.
#pragma once

#include "common/result.h"
#include "http/http.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pylk::http {

// Resolves the address text and port together (names such as "localhost" work as
// well as IPv4 and IPv6 literals) and binds the first address that binds. Errors
// begin with "bind" and carry the system's error.
common::Result<asio::ip::tcp::acceptor> bind_listener(asio::io_context& io, std::string_view address,
                                                      std::uint16_t port);

// Serves one accepted connection (on its own strand) with its peer's address and its
// standing, which its requests mark once one proves the password.
using ConnectionTask = std::function<asio::awaitable<void>(asio::ip::tcp::socket socket, std::string peer,
                                                           std::shared_ptr<ConnectionStanding> standing)>;

// Accepts connections for ever: each gets Nagle switched off and its own strand, and
// `serve` runs on that strand until the connection ends (an exception that ends it is
// logged). An accept error is logged as "accept: {}" under `log_target` and the next
// accept follows 50 ms later. While connection_limits().max_connections connections are
// served, the next client is accepted once one of them can make room: the oldest one that
// has not signed in is ended, on its own strand; when all have signed in, no more are
// accepted until one ends. An address holding max_unauthenticated_per_address connections
// that have not signed in loses its oldest one to a new one. Connections that have signed
// in are never ended to make room.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor acceptor, std::string log_target, ConnectionTask serve);

// The completion of a connection task: an exception that ended it is logged.
void log_connection_end(std::exception_ptr e);

// Plain HTTP: each connection speaks HTTP/1.1 or, when it opens with the HTTP/2
// preface, HTTP/2.
asio::awaitable<void> serve_plain(asio::ip::tcp::acceptor acceptor, Handler handler);

}  // namespace pylk::http
