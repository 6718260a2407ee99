#include "tunnel/frame_dispatch.h"

#include "common/text.h"
#include "tunnel/log.h"
#include "tunnel/session.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace nimbra::tunnel {

namespace asio = boost::asio;
using common::make_error;

namespace {

// Close codes that a close frame may carry (RFC 6455 section 7.4); any other code from the
// relay becomes a close without a code rather than an invalid frame to the local side.
bool close_code_allowed(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Text of the stream error that ends a stream whose local side stopped taking the relay's data.
constexpr std::string_view stream_overrun_text = "local side not reading";

// The local server's address as it is now; each stream keeps the values of its opening.
LocalTarget::Address local_address(const TunnelConfig& config) {
    if (!config.local_target) return {};
    return config.local_target->read();
}

// A bad stream head is answered without waiting: when the queue is full the answer is dropped.
void refuse_head(const OutgoingSender& queue, std::uint32_t stream_id, std::string_view what,
                 const common::Error& error) {
    std::string text = fmt::format("{}: {}", what, plain(error));
    TunnelFrame frame{TunnelFrameKind::StreamError, stream_id, SharedBytes(std::move(text))};
    (void)queue.try_send(std::move(frame));
}

// Hands the relay's data to the stream's local side without waiting. The wire has no flow
// control per stream, and the loop that would wait here also carries the user's decisions
// and every other stream: a stream whose bounded channel is full (a request body the local
// server does not read, messages for a WebSocket whose upgrade it still holds) is ended
// instead, its local connection closed and the relay told with a stream error.
//
// The stream error goes into the outgoing queue even when that is full (pylk's other
// streams keep it so while the relay reads slowly): dropped, it would leave the relay's
// side of the stream waiting for an end that never comes, and waited for, it would hold
// the loop. It follows
// whatever the stream queued before, and nothing of the stream follows it. Each one stands
// for a stream the relay opened and then sent more than its channel holds, so a relay that
// does not read grows the queue by one short frame per 65 or more frames of its own.
void end_overrun_stream(const FrameContext& with, std::uint32_t stream_id) {
    log()->warn("ending stream whose local side does not take the relay's data stream_id={}", stream_id);
    with.table->abort(stream_id);  // shuts the stream's own frames out before the error is queued
    TunnelFrame ended{TunnelFrameKind::StreamError, stream_id, SharedBytes(std::string(stream_overrun_text))};
    (void)with.queue.send_past_capacity(std::move(ended));  // closed: the connection is gone
}

// The bytes in `value` count against the room of the stream and of the connection until
// the local side has written them (or the stream drops them): a stream that the relay gives
// more than its room is ended the same way as one whose channel is full.
template <class T>
void deliver(const FrameContext& with, std::uint32_t stream_id, const std::optional<async::Sender<T>>& sender,
             T value) {
    if (!sender) return;
    auto ticket = with.table->take_room(stream_id, value.data.size());
    if (!ticket) return end_overrun_stream(with, stream_id);
    value.held = std::move(*ticket);
    // Closed: the stream's task is gone, and the value goes with it.
    if (sender->try_send(std::move(value)) != async::TrySend::full) return;
    end_overrun_stream(with, stream_id);
}

}  // namespace

bool refuse_dropped(const LimitedFrame& got, const FrameContext& with) {
    if (got.dropped == 0) return false;
    const std::uint32_t id = got.frame.stream_id;
    switch (got.frame.kind) {
        case TunnelFrameKind::Control:
            log()->warn("refused control frame from relay above its limit bytes={} limit={}", got.dropped,
                        control_payload_limit);
            return true;
        case TunnelFrameKind::HttpRequest:
            refuse_head(with.queue, id, "bad http head", make_error("payload too large"));
            return true;
        case TunnelFrameKind::WsOpen:
            refuse_head(with.queue, id, "bad ws open head", make_error("payload too large"));
            return true;
        case TunnelFrameKind::HttpBody:
            if (with.table->copy_http_sender(id)) end_overrun_stream(with, id);
            return true;
        case TunnelFrameKind::WsText:
        case TunnelFrameKind::WsBinary:
            if (with.table->copy_ws_sender(id)) end_overrun_stream(with, id);
            return true;
        default:
            return false;
    }
}

asio::awaitable<std::optional<SessionTerminated>> dispatch_frame(TunnelFrame frame, const FrameContext& with) {
    const std::uint32_t id = frame.stream_id;
    switch (frame.kind) {
        case TunnelFrameKind::Control:
            co_return dispatch_control(frame, with.dispatch);
        case TunnelFrameKind::HttpRequest: {
            auto head = parse_tunnel_payload<HttpRequestHead>(frame);
            if (!head) {
                refuse_head(with.queue, id, "bad http head", head.error_value());
                break;
            }
            if (!offer_stream(with.access, with.auto_accept_rx.borrow(), id, with.queue)) break;
            auto target = local_address(with.config);
            with.open_http(with.executor, id, std::move(head).value(), std::move(target), with.http_client, with.queue,
                           with.table);
            break;
        }
        case TunnelFrameKind::WsOpen: {
            auto head = parse_tunnel_payload<WsOpenHead>(frame);
            if (!head) {
                refuse_head(with.queue, id, "bad ws open head", head.error_value());
                break;
            }
            if (!offer_stream(with.access, with.auto_accept_rx.borrow(), id, with.queue)) break;
            auto target = local_address(with.config);
            with.open_ws(with.executor, id, std::move(head).value(), std::move(target), with.queue, with.table);
            break;
        }
        case TunnelFrameKind::HttpResponse:
        case TunnelFrameKind::WsOpened:
            break;
        case TunnelFrameKind::HttpBody: {
            auto sender = with.table->copy_http_sender(id);
            HttpBodyChunk chunk{std::string(frame.payload.text())};
            frame = TunnelFrame{};
            deliver(with, id, sender, std::move(chunk));
            break;
        }
        // The end of the request body only: the entry stays until its task ends, so that the
        // relay's stream error can still abort a response that is running.
        case TunnelFrameKind::HttpEnd:
            with.table->end_body(id);
            break;
        case TunnelFrameKind::StreamError:
            with.table->abort(id);
            break;
        case TunnelFrameKind::WsText:
        case TunnelFrameKind::WsBinary: {
            auto sender = with.table->copy_ws_sender(id);
            if (!sender) break;
            const bool text = frame.kind == TunnelFrameKind::WsText;
            if (text && !common::is_valid_utf8(frame.payload.text())) break;
            WsMessage message{
                text ? WsMessage::Kind::text : WsMessage::Kind::binary, std::string(frame.payload.text()), {}};
            frame = TunnelFrame{};
            deliver(with, id, sender, std::move(message));
            break;
        }
        case TunnelFrameKind::WsClose: {
            auto sender = with.table->close_ws(id);
            if (!sender) break;
            WsMessage message{WsMessage::Kind::close, {}, {}};
            if (!frame.payload.empty()) {
                auto close = parse_tunnel_payload<WsClosePayload>(frame);
                if (close && close_code_allowed(close->code)) message.close = std::move(close).value();
            }
            deliver(with, id, sender, std::move(message));
            break;
        }
    }
    co_return std::nullopt;
}

}  // namespace nimbra::tunnel
