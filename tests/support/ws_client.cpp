#include "support/ws_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <stdexcept>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct WsClient::Impl {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
    bool broken = false;
};

namespace {

// Connects and shakes hands; the handshake's response (status) and error.
std::pair<unsigned, boost::system::error_code> handshake(websocket::stream<beast::tcp_stream>& ws, unsigned short port,
                                                         const std::string& target, const Headers& headers) {
    beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws.read_message_max(0);  // whatever the server sends
    websocket::response_type response;
    boost::system::error_code ec;
    ws.handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
    return {response.result_int(), ec};
}

}  // namespace

WsClient::WsClient(unsigned short port, const std::string& target, const Headers& headers)
    : impl_(std::make_unique<Impl>()) {
    auto [status, ec] = handshake(impl_->ws, port, target, headers);
    if (ec) throw std::runtime_error("upgrade refused with " + std::to_string(status) + ": " + ec.message());
}

WsClient::~WsClient() = default;

bool WsClient::send_text(std::string_view text) {
    boost::system::error_code ec;
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text.data(), text.size()), ec);
    return !ec;
}

bool WsClient::send_binary(const std::vector<std::uint8_t>& bytes) {
    boost::system::error_code ec;
    impl_->ws.binary(true);
    impl_->ws.write(asio::buffer(bytes), ec);
    return !ec;
}

bool WsClient::send_binary_frame_header(std::uint64_t length) {
    // FIN + binary, masked, 64-bit length, then a zero mask (the payload would go unchanged).
    std::vector<std::uint8_t> head = {0x82, 0x80 | 127};
    for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<std::uint8_t>(length >> shift));
    head.insert(head.end(), 4, 0);
    boost::system::error_code ec;
    asio::write(beast::get_lowest_layer(impl_->ws).socket(), asio::buffer(head), ec);
    return !ec;
}

std::optional<WsReply> WsClient::read(std::chrono::milliseconds timeout) {
    if (impl_->broken) return std::nullopt;
    beast::flat_buffer buffer;
    std::optional<boost::system::error_code> result;
    impl_->ws.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { result = ec; });
    impl_->io.restart();
    impl_->io.run_for(timeout);
    if (!result) {
        // Nothing came in time: give up on this connection.
        beast::get_lowest_layer(impl_->ws).cancel();
        impl_->io.restart();
        impl_->io.run();
        impl_->broken = true;
        return std::nullopt;
    }
    if (*result) {
        if (*result == websocket::error::closed) close_code_ = impl_->ws.reason().code;
        impl_->broken = true;
        return std::nullopt;
    }
    return WsReply{impl_->ws.got_binary(), beast::buffers_to_string(buffer.data())};
}

std::optional<std::string> WsClient::read_text_skipping_pings(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto message = read(left);
        if (!message) return std::nullopt;
        if (!message->binary && message->data.rfind(R"({"t":"ping",)", 0) != 0) return message->data;
    }
}

void WsClient::close() {
    if (impl_->broken) return;
    boost::system::error_code ec;
    impl_->ws.close(websocket::close_code::normal, ec);
    impl_->broken = true;
}

unsigned ws_upgrade_status(unsigned short port, const std::string& target, const Headers& headers) {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    return handshake(ws, port, target, headers).first;
}

}  // namespace test_support
