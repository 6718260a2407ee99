// The relay's frames after registration, each carried to where it belongs: a control
// message to `dispatch_control`, a stream's head to a new forwarding task, a stream's data
// and end to its channel in the table. Nothing here waits: data for a stream whose channel
// is full ends that stream rather than holding every other stream and the user's decisions.
#pragma once

#include "common/result.h"
#include "tunnel/access.h"
#include "tunnel/config.h"
#include "tunnel/dispatch.h"
#include "tunnel/forwarding.h"
#include "tunnel/frame.h"
#include "tunnel/local_http.h"
#include "tunnel/outgoing.h"
#include "tunnel/reader.h"
#include "tunnel/session_end.h"
#include "tunnel/stream_table.h"
#include "tunnel/streams.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>

namespace nimbra::tunnel {

using OpenHttpStream =
    std::function<void(boost::asio::any_io_executor, std::uint32_t, HttpRequestHead, LocalTarget::Address,
                       LocalHttpClientHandle, OutgoingSender, SharedStreamTable)>;
using OpenWsStream = std::function<void(boost::asio::any_io_executor, std::uint32_t, WsOpenHead, LocalTarget::Address,
                                        OutgoingSender, SharedStreamTable)>;

struct FrameContext {
    const TunnelConfig& config;
    const LocalHttpClientHandle& http_client;
    const OutgoingSender& queue;
    const SharedStreamTable& table;
    const ControlDispatch& dispatch;
    AccessGate& access;
    const async::WatchReceiver<bool>& auto_accept_rx;
    boost::asio::any_io_executor executor;
    OpenHttpStream open_http;
    OpenWsStream open_ws;
};

// A frame whose payload the reader dropped as too large. A control message is refused, a
// stream head is answered as a bad one, and data beyond a stream's room ends the stream;
// true when that was all. Other frames (false) act without their payload, which nothing
// reads but a close record, whose absence closes the local WebSocket without a code.
bool refuse_dropped(const LimitedFrame& got, const FrameContext& with);

// Carries one frame; the outcome `Terminated` when the relay ends the session.
boost::asio::awaitable<std::optional<SessionTerminated>> dispatch_frame(TunnelFrame frame, const FrameContext& with);

}  // namespace nimbra::tunnel
