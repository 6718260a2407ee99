// The one WebSocket to the relay, over plain TCP (ws) or TLS (wss), and `connect_relay`,
// which opens it directly or through an HTTP proxy with CONNECT.
//
// Beast allows one read and one write in flight at a time, and both must run on the
// connection's strand: run the reading task and the writing task with
// `co_spawn(relay->get_executor(), ...)`. A write sends one whole binary message and
// completes once every byte is handed to the connection.
//
//   auto opened = co_await connect_relay(url_text, WebSocketSettings{});
//   if (!opened) log(alternate(opened.error_value()));
//   auto relay = opened->socket;
//   co_spawn(relay->get_executor(), writer(relay), detached);   // write_message(...)
//   auto frame = co_await relay->read_frame();                     // on the same strand
#pragma once

#include "async/clock.h"
#include "common/result.h"
#include "proxy_connect/proxy.h"
#include "tunnel/frame.h"
#include "tunnel/reader.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nimbra::tunnel {

// The client limits of the relay connection.
struct WebSocketSettings {
    std::size_t max_message_size = 64 * 1024 * 1024;
    std::size_t max_frame_size = 64 * 1024 * 1024;  // a frame may be as large as a whole message
    std::size_t read_buffer_size = 128 * 1024;
    std::size_t write_buffer_size = 128 * 1024;
    std::optional<std::size_t> max_write_buffer;  // none: unlimited
    bool accept_unmasked_frames = false;          // matters only on the server side
};

class RelayWebSocket {
public:
    using PlainStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
    using TlsStream = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;
    using executor_type = boost::asio::any_io_executor;

    RelayWebSocket(boost::asio::ip::tcp::socket socket);
    RelayWebSocket(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls);

    // The connection's strand.
    executor_type get_executor();
    bool secure() const { return ws_.index() == 1; }

    // One binary message, complete and flushed; the WebSocket layer's error text on failure.
    boost::asio::awaitable<common::Result<void>> write_message(std::string message);
    // The same for a frame (`encode_frame`'s bytes), its header and payload gathered.
    boost::asio::awaitable<common::Result<void>> write_frame(TunnelFrame frame);
    // The next frame; none once the relay closed or the connection ended.
    boost::asio::awaitable<common::Result<std::optional<TunnelFrame>>> read_frame();
    // The same keeping no payload above `limit` (`read_limited_message`).
    boost::asio::awaitable<common::Result<std::optional<LimitedFrame>>> read_limited_frame(PayloadLimit limit);
    // Drops the TCP connection at once; pending reads and writes fail. Call it on the strand.
    void drop();

    // The stream itself, for what the two calls above do not cover.
    template <class F>
    decltype(auto) visit(F&& f) {
        return std::visit(std::forward<F>(f), ws_);
    }

private:
    std::shared_ptr<boost::asio::ssl::context> tls_;  // outlives the stream that uses it
    std::variant<PlainStream, TlsStream> ws_;
    std::vector<char> scratch_;  // where dropped payloads pass, one read at a time
};

struct RelayConnectOptions {
    proxy_connect::ProxySources proxy_sources;
    async::SleepFor sleep = async::sleep_on<async::RealClocks>();
    // A PEM root trusted besides the built-in ones; only tests and the test driver set it.
    std::string extra_root_pem;
    // The tunnel keeps Nagle's algorithm on its relay connection; only the tunnel
    // benchmark sets TCP_NODELAY, to show what it would change beside a bulk stream.
    bool tcp_nodelay = false;
};

struct RelayConnection {
    std::shared_ptr<RelayWebSocket> socket;
    std::optional<std::string> proxy_label;  // `proxy_log_label` of the proxy it went through
};

// Each step that waits on the network is bounded by this.
inline constexpr std::chrono::milliseconds connect_step_limit{10000};

// Opens the relay WebSocket for the tunnel URL text (ws or wss). Errors carry the client's
// or the I/O error as cause; URLs in their texts show no user name or password.
boost::asio::awaitable<common::Result<RelayConnection>> connect_relay(std::string url_text, WebSocketSettings settings,
                                                                      RelayConnectOptions options = {});

// A TLS client context that trusts the built-in roots (and `extra_root_pem`).
common::Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_client_context(std::string_view extra_root_pem);

}  // namespace nimbra::tunnel
