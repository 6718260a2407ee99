// Serving HTTPS: the TLS accept loop and one TLS connection from its handshake on.
#pragma once

#include "http/http.h"
#include "tls/tls_config.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace pylk::tls {

// Clients that connect and stall, or speak plain HTTP to the HTTPS port and wait,
// give up their task and socket after this long.
inline constexpr std::chrono::seconds handshake_limit{10};

// Runs the TLS handshake (at most `handshake_limit`), then serves HTTP/1.1, or
// HTTP/2 when the client opens with its preface, until the connection ends. Every
// failure ends only this connection.
boost::asio::awaitable<void> tls_accept(boost::asio::ip::tcp::socket socket, std::string peer,
                                        std::shared_ptr<TlsSettings> settings, http::Handler handler,
                                        std::shared_ptr<http::ConnectionStanding> standing = {});

// Accepts connections for ever, each served by its own tls_accept task.
boost::asio::awaitable<void> serve_tls(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<TlsSettings> settings,
                                       http::Handler handler);

}  // namespace pylk::tls
