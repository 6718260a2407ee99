#include "tls/accept.h"

#include "common/log.h"
#include "server/http2.h"
#include "server/listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace pylk::tls {
namespace asio = boost::asio;
namespace beast = boost::beast;

asio::awaitable<void> tls_accept(asio::ip::tcp::socket socket, std::string peer, std::shared_ptr<TlsSettings> settings,
                                 http::Handler handler, std::shared_ptr<http::ConnectionStanding> standing) {
    asio::ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *settings);
    auto& tcp = beast::get_lowest_layer(stream);
    tcp.expires_after(handshake_limit);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        // A stalled client is cut off silently; a failed handshake costs one debug line.
        if (ec != beast::error::timeout) {
            bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
            common::log::get("pylk::tls")
                ->debug("TLS handshake: {}", eof ? std::string("tls handshake eof") : ec.message());
        }
        tcp.close();
        co_return;
    }
    tcp.expires_never();
    // The request head's deadline starts here, not at the accept: the handshake had its own.
    co_await http::serve_connection(std::move(stream), std::move(handler), std::move(peer), std::move(standing));
}

asio::awaitable<void> serve_tls(asio::ip::tcp::acceptor acceptor, std::shared_ptr<TlsSettings> settings,
                                http::Handler handler) {
    // Named, not temporaries of the co_await (see serve_plain).
    http::ConnectionTask serve = [settings, handler](
                                     asio::ip::tcp::socket socket, std::string peer,
                                     std::shared_ptr<http::ConnectionStanding> standing) -> asio::awaitable<void> {
        return tls_accept(std::move(socket), std::move(peer), settings, handler, standing);
    };
    auto loop = http::accept_loop(std::move(acceptor), "pylk::tls", std::move(serve));
    co_await std::move(loop);
}

}  // namespace pylk::tls
