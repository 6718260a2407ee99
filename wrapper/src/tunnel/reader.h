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

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// How much of a frame's payload the reader may keep, by the frame's kind and stream.
using PayloadLimit = std::function<std::size_t(TunnelFrameKind, std::uint32_t)>;

// A frame read under a payload limit.
struct LimitedFrame {
    TunnelFrame frame;          // its payload empty when the payload was dropped
    std::uint64_t dropped = 0;  // the bytes of a payload above its limit, else 0
};

// The next message as `read_tunnel_message` reads it, but a payload above `limit` for the
// frame's kind and stream is read to its end through `scratch` and dropped: it never sits
// in memory whole. A text message and a malformed frame are read to their end the same way
// before their error. A payload within its limit is read into storage of its own size,
// allocated once when the relay sends it as one WebSocket frame (a fragmented message grows
// its storage as it comes, never beyond the limit).
template <class NextLayer>
boost::asio::awaitable<Result<std::optional<LimitedFrame>>> read_limited_message(
    boost::beast::websocket::stream<NextLayer>& ws, const PayloadLimit& limit, std::vector<char>& scratch) {
    namespace asio = boost::asio;
    const auto use = asio::as_tuple(asio::use_awaitable);
    using Outcome = Result<std::optional<LimitedFrame>>;
    auto failed = [](const boost::system::error_code& ec) -> Outcome {
        if (is_end_of_stream(ec)) return std::optional<LimitedFrame>();
        return common::make_error(ec.message());
    };
    if (scratch.empty()) scratch.resize(64 * 1024);
    std::uint64_t dropped = 0;
    // The rest of the message, read and let go.
    auto drain = [&]() -> asio::awaitable<boost::system::error_code> {
        while (!ws.is_message_done()) {
            auto [ec, n] = co_await ws.async_read_some(asio::buffer(scratch), use);
            dropped += n;
            if (ec) co_return ec;
        }
        co_return boost::system::error_code();
    };

    std::array<char, frame_header_size> header{};
    std::size_t have = 0;
    do {
        auto [ec, n] = co_await ws.async_read_some(asio::buffer(header.data() + have, header.size() - have), use);
        if (ec) co_return failed(ec);
        have += n;
    } while (have < header.size() && !ws.is_message_done());
    if (ws.got_text()) {
        if (auto ec = co_await drain()) co_return failed(ec);
        co_return common::make_error(text_frame_error);
    }
    auto parsed = parse_frame_header(std::string(header.data(), have));
    if (!parsed) {
        if (auto ec = co_await drain()) co_return failed(ec);
        co_return parsed.error_value();
    }
    LimitedFrame out{std::move(parsed).value(), 0};
    if (ws.is_message_done()) co_return std::optional<LimitedFrame>(std::move(out));

    const std::size_t keep = limit ? limit(out.frame.kind, out.frame.stream_id) : static_cast<std::size_t>(-1);
    std::string payload;
    std::size_t filled = 0;
    while (!ws.is_message_done()) {
        // At least the rest of the WebSocket frame in hand; all of the message's rest when it
        // is the message's last frame.
        const std::size_t coming = ws.read_size_hint(1);
        if (coming > keep - filled) break;
        if (payload.size() - filled < coming)
            payload.resize(std::min(keep, std::max(filled + coming, std::min(keep / 2, filled) * 2)));
        auto [ec, n] = co_await ws.async_read_some(asio::buffer(payload.data() + filled, payload.size() - filled), use);
        filled += n;
        if (ec) co_return failed(ec);
    }
    if (!ws.is_message_done()) {
        dropped = filled;
        std::string().swap(payload);
        if (auto ec = co_await drain()) co_return failed(ec);
        out.dropped = dropped;
        co_return std::optional<LimitedFrame>(std::move(out));
    }
    payload.resize(filled);
    out.frame.payload = SharedBytes(std::move(payload));
    co_return std::optional<LimitedFrame>(std::move(out));
}

}  // namespace nimbra::tunnel
