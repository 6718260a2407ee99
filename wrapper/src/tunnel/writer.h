// The writer of one relay connection (`forward_outgoing_frames`): the only task that sends
// on the relay WebSocket once the connection is registered. It takes one frame at a time
// from the outgoing frame queue and sends it as one binary message, its header and its
// payload gathered into one write; the next frame is taken only when that message has been
// handed to the connection and flushed.
//
//   auto [queue_tx, queue_rx] = make_outgoing_queue();
//   auto side = co_await forward_outgoing_frames(WebSocketSendingSide(ws), std::move(queue_rx));
//
// It ends when the queue has ended (every sending end gone, everything queued sent) or when
// a send fails; either way it closes the queue for the producers and hands the sending side
// back. It never sends a close message, never shuts the connection down and logs nothing:
// the session learns of a broken connection from its own reading side.
#pragma once

#include "common/result.h"
#include "tunnel/frame.h"
#include "tunnel/outgoing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <concepts>
#include <optional>
#include <string>
#include <utility>

namespace nimbra::tunnel {

// What the writer sends on: one frame at a time as one binary message (`encode_frame`'s
// bytes), complete only once it is flushed.
template <class S>
concept FrameSendingSide = std::movable<S> && requires(S& side, TunnelFrame frame) {
    { side.send_frame(std::move(frame)) } -> std::same_as<boost::asio::awaitable<common::Result<void>>>;
};

// The frame's message as two buffers, header and payload, for one gathering write; both
// must stay alive until the write is done.
inline std::array<boost::asio::const_buffer, 2> frame_buffers(const std::array<char, frame_header_size>& header,
                                                              const TunnelFrame& frame) {
    return {boost::asio::buffer(header), boost::asio::buffer(frame.payload.text())};
}

// The sending side of a Beast WebSocket (over TCP or TLS). The stream stays the caller's;
// the reader may read on it at the same time, as Beast allows one read and one write in
// flight, provided both run on the stream's strand.
template <class NextLayer>
class WebSocketSendingSide {
public:
    using Stream = boost::beast::websocket::stream<NextLayer>;
    WebSocketSendingSide() = default;  // stands for none, as a task's result starts out
    explicit WebSocketSendingSide(Stream& ws) : ws_(&ws) {}

    Stream& stream() const { return *ws_; }

    // Beast's write completes once the whole message has been written to the layer below
    // (for TLS: encrypted and written to the socket), which is the flush the writer waits for.
    boost::asio::awaitable<common::Result<void>> send_frame(TunnelFrame frame) {
        ws_->binary(true);
        const auto header = frame_header(frame);
        const auto buffers = frame_buffers(header, frame);
        auto [ec, written] = co_await ws_->async_write(buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)written;
        if (ec) co_return common::make_error(ec.message());
        co_return common::Result<void>();
    }

private:
    Stream* ws_ = nullptr;
};

template <class NextLayer>
WebSocketSendingSide(boost::beast::websocket::stream<NextLayer>&) -> WebSocketSendingSide<NextLayer>;

template <FrameSendingSide Side>
boost::asio::awaitable<Side> forward_outgoing_frames(Side side, OutgoingReceiver queue) {
    for (;;) {
        std::optional<TunnelFrame> frame = co_await queue.recv();
        if (!frame) break;
        TunnelFrame next = std::move(*frame);
        auto sent = co_await side.send_frame(std::move(next));
        if (!sent) break;  // the frame in hand is dropped; the reader will see the break
    }
    queue.close();  // queued frames are dropped and every producer's put now fails
    co_return side;
}

}  // namespace nimbra::tunnel
