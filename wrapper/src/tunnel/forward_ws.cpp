// WebSocket streams: a client connection to the local server with pylk's password, 0x21 once
// it is open, then the local server's messages to the relay (the read loop) and the relay's
// messages to the local server (the pump) side by side until one side ends.
#include "common/log.h"
#include "async/use_tuple.h"
#include "tunnel/forwarding.h"
#include "tunnel/forwarding_rules.h"
#include "tunnel/message_buffer.h"
#include "tunnel/stream_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <exception>
#include <string>
#include <utility>

namespace nimbra::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

using async::use_tuple;
using LocalWebSocket = websocket::stream<asio::ip::tcp::socket>;

void close_quietly(LocalWebSocket& ws) {
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
}

// The relay's messages to the local server, each written and flushed before the next is taken.
asio::awaitable<void> pump_local_ws(std::shared_ptr<LocalWebSocket> ws, WsMessageReceiver messages) {
    for (;;) {
        auto message = co_await messages.recv();
        if (!message) co_return;
        if (message->kind == WsMessage::Kind::close) {
            websocket::close_reason reason;
            if (message->close) {
                reason.code = message->close->code;
                reason.reason = message->close->reason;
            }
            auto [ec] = co_await ws->async_close(reason, use_tuple);
            (void)ec;  // written or not, the pump's part is over
            co_return;
        }
        ws->text(message->kind == WsMessage::Kind::text);
        const auto data = asio::buffer(message->data);
        auto [ec, n] = co_await ws->async_write(data, use_tuple);
        if (ec) co_return;
    }
}

struct Pump {
    asio::cancellation_signal signal;
    bool ended = false;
};

asio::awaitable<Result<void>> forward_local_ws(StreamTask& task, std::uint32_t stream_id, const WsOpenHead& head,
                                               const LocalTarget::Address& target, WsMessageReceiver messages,
                                               const OutgoingSender& frames, std::shared_ptr<ViewerTally> viewers) {
    const std::string path = local_path(head.path_and_query);
    if (!is_valid_request_target(path)) co_return common::make_error("build local ws request");
    const std::string host = "127.0.0.1:" + std::to_string(target.port);
    std::string protocols;
    for (const std::string& protocol : head.subprotocols) {
        if (!protocols.empty()) protocols += ", ";
        protocols += protocol;
    }
    if (!is_visible_header_value(target.password) || !is_visible_header_value(protocols))
        co_return common::make_error("failed to parse header value");
    const std::string authorization = target.password.empty() ? std::string() : "Bearer " + target.password;

    auto executor = co_await asio::this_coro::executor;
    auto ws = std::make_shared<LocalWebSocket>(executor);
    task.on_abort([ws] { close_quietly(*ws); });
    ws->set_option(
        websocket::stream_base::decorator([host, authorization, protocols](websocket::request_type& request) {
            request.erase(beast::http::field::user_agent);
            request.set(beast::http::field::host, host);
            if (!authorization.empty()) request.set(beast::http::field::authorization, authorization);
            if (!protocols.empty()) request.set(beast::http::field::sec_websocket_protocol, protocols);
        }));
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), target.port);
    auto [connect_ec] = co_await beast::get_lowest_layer(*ws).async_connect(endpoint, use_tuple);
    if (connect_ec) co_return common::make_error("failed to connect local pylk websocket", connect_ec.message());
    websocket::response_type reply;
    auto [handshake_ec] = co_await ws->async_handshake(reply, host, path, use_tuple);
    if (handshake_ec) co_return common::make_error("failed to connect local pylk websocket", handshake_ec.message());
    // Beast applies its handshake limit to the closing handshake too: a local server that
    // never answers the relay's close, and goes on sending what the stream only drains, has
    // its connection closed then. No limit on the open stream itself.
    ws->set_option(websocket::stream_base::timeout{local_ws_close_limit, websocket::stream_base::none(), false});

    WsOpenedPayload opened;
    auto chosen = reply.find(beast::http::field::sec_websocket_protocol);
    if (chosen != reply.end() && is_visible_header_value(chosen->value()))
        opened.subprotocol = std::string(chosen->value());
    auto opened_frame = ws_opened_frame(stream_id, opened);
    if (!opened_frame) co_return opened_frame.error_value();
    auto opened_sent = co_await task.send(frames, std::move(*opened_frame));
    if (!opened_sent) co_return common::make_error("tunnel closed before WsOpened");
    // From here a supporter may see pylk, whatever the relay reports.
    const ViewerTally::Open counted(viewers);

    auto pump = std::make_shared<Pump>();
    asio::co_spawn(
        executor, pump_local_ws(ws, std::move(messages)),
        asio::bind_cancellation_slot(pump->signal.slot(), [pump](std::exception_ptr) { pump->ended = true; }));

    for (;;) {
        std::string data;
        const error_code ec = co_await read_message(*ws, data);
        // A close the pump wrote before this read began takes the local server's answer
        // itself and leaves the read aborted: the answer is in `reason` all the same.
        const bool answered_our_close = ec == asio::error::operation_aborted && !task.aborted() && !ws->is_open();
        if (ec == websocket::error::closed || answered_our_close) {
            std::string payload;
            const auto& reason = ws->reason();
            if (reason.code != websocket::close_code::none) {
                WsClosePayload close{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str())};
                common::json::Writer writer(payload);
                write_ws_close_payload(close, writer);
            }
            TunnelFrame closed{TunnelFrameKind::WsClose, stream_id, SharedBytes(std::move(payload))};
            auto sent = co_await task.send(frames, std::move(closed));
            (void)sent;
            break;
        }
        if (ec) {
            if (task.aborted()) break;  // the relay ended the stream: it hears nothing more
            std::string text = ec.message();
            TunnelFrame failed{TunnelFrameKind::StreamError, stream_id, SharedBytes(std::move(text))};
            auto sent = co_await task.send(frames, std::move(failed));
            (void)sent;
            break;
        }
        const TunnelFrameKind kind = ws->got_text() ? TunnelFrameKind::WsText : TunnelFrameKind::WsBinary;
        TunnelFrame message{kind, stream_id, SharedBytes(std::move(data))};
        auto sent = co_await task.send(frames, std::move(message));
        if (!sent) break;
    }
    if (!pump->ended) pump->signal.emit(asio::cancellation_type::terminal);
    co_return Result<void>();
}

asio::awaitable<void> run_ws_forward_task(std::shared_ptr<StreamTask> task, std::uint32_t stream_id, WsOpenHead head,
                                          LocalTarget::Address target, WsMessageReceiver messages,
                                          OutgoingSender frames, SharedStreamTable table, StreamEntryId entry) {
    Result<void> outcome;
    try {
        outcome =
            co_await forward_local_ws(*task, stream_id, head, target, std::move(messages), frames, table->viewers());
    } catch (const std::exception& e) {
        outcome = common::make_error("failed to connect local pylk websocket", e.what());
    }
    table->remove_own(stream_id, entry);
    table.reset();
    if (task->aborted() || outcome) co_return;
    const common::Error error = outcome.error_value();
    co_await report_stream_failure("local ws forward failed", stream_id, error, *task, frames);
}

}  // namespace

void open_ws_stream(asio::any_io_executor executor, std::uint32_t stream_id, WsOpenHead head,
                    LocalTarget::Address target, OutgoingSender frames, SharedStreamTable table) {
    auto channel = async::make_channel<WsMessage>(ws_message_channel_capacity);
    const StreamEntryId entry = table->insert(stream_id, std::move(channel.first));
    start_stream_task(executor, *table, stream_id, entry, [&](std::shared_ptr<StreamTask> task) {
        return run_ws_forward_task(std::move(task), stream_id, std::move(head), std::move(target),
                                   std::move(channel.second), std::move(frames), table, entry);
    });
}

}  // namespace nimbra::tunnel
