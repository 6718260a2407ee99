// Reading frames off the relay WebSocket. Beast answers pings inside its read and never
// shows pings or pongs, so one read is one data message.
#pragma once

#include "tunnel/frame.h"
#include "tunnel/message_buffer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <optional>
#include <string>

namespace nimbra::tunnel {

// The peer's close frame, and a connection that simply ends, both end the reading.
bool is_end_of_stream(const boost::system::error_code& ec);

inline constexpr const char* text_frame_error = "unexpected text frame on binary tunnel";

// A frame; none when the relay closed or the connection ended; or an error (a text
// message, a malformed frame, or the WebSocket layer's own error with its message).
// Each message is read into a buffer of its own, which the frame's payload then shares.
template <class NextLayer>
boost::asio::awaitable<Result<std::optional<TunnelFrame>>> read_tunnel_message(
    boost::beast::websocket::stream<NextLayer>& ws) {
    std::string message;
    const boost::system::error_code ec = co_await read_message(ws, message);
    if (ec) {
        if (is_end_of_stream(ec)) co_return std::optional<TunnelFrame>();
        co_return common::make_error(ec.message());
    }
    if (ws.got_text()) co_return common::make_error(text_frame_error);
    auto frame = parse_frame_header(std::move(message));
    if (!frame) co_return frame.error_value();
    co_return std::optional<TunnelFrame>(std::move(frame).value());
}

}  // namespace nimbra::tunnel
