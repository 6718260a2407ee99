// The network names the relay's parts share: the listener, the PCs' tunnel connections,
// the supporters' connections and the stream bridge. Not for use outside the relay's library.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <memory>

namespace nimbra::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
inline const auto as_tuple = asio::as_tuple(asio::use_awaitable);

// The two kinds of connection the listener serves.
using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

// A request's head as read first; its body, if any, is read by whoever serves it.
using HeaderParser = std::unique_ptr<http::request_parser<http::empty_body>>;

}  // namespace nimbra::relay
