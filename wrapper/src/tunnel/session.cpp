#include "tunnel/session.h"

#include "async/task.h"
#include "common/json.h"
#include "common/text.h"
#include "device/device.h"
#include "nimbra/version.h"
#include "platform/host.h"
#include "tunnel/control_json.h"
#include "tunnel/dispatch.h"
#include "tunnel/frame_dispatch.h"
#include "tunnel/heartbeat.h"
#include "tunnel/log.h"
#include "tunnel/outgoing.h"
#include "tunnel/session_inputs.h"
#include "tunnel/stream_table.h"
#include "tunnel/writer.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <random>
#include <utility>
#include <vector>

namespace nimbra::tunnel {

namespace asio = boost::asio;
using common::make_error;

PayloadLimit session_payload_limit(SharedStreamTable table) {
    return [table = std::move(table)](TunnelFrameKind kind, std::uint32_t stream_id) -> std::size_t {
        switch (kind) {
            case TunnelFrameKind::Control:
            case TunnelFrameKind::HttpRequest:
            case TunnelFrameKind::WsOpen:
            case TunnelFrameKind::WsClose:
                return control_payload_limit;
            case TunnelFrameKind::HttpBody:
            case TunnelFrameKind::WsText:
            case TunnelFrameKind::WsBinary:
                return table->data_room(stream_id, kind);
            default:
                return 0;
        }
    };
}

WebSocketSettings session_websocket_settings() {
    WebSocketSettings settings;
    settings.max_message_size = 64 * 1024 * 1024;
    settings.max_frame_size = 64 * 1024 * 1024;
    settings.read_buffer_size = 128 * 1024;
    settings.write_buffer_size = 128 * 1024;
    settings.max_write_buffer.reset();
    settings.accept_unmasked_frames = false;
    return settings;
}

namespace {

using namespace asio::experimental::awaitable_operators;

// The sending side of the relay WebSocket as the writer sees it.
class RelaySendingSide {
public:
    RelaySendingSide() = default;
    explicit RelaySendingSide(std::shared_ptr<RelayWebSocket> relay) : relay_(std::move(relay)) {}
    asio::awaitable<common::Result<void>> send_frame(TunnelFrame frame) {
        auto relay = relay_;
        auto op = relay->write_frame(std::move(frame));
        auto sent = co_await std::move(op);
        co_return sent;
    }

private:
    std::shared_ptr<RelayWebSocket> relay_;
};
static_assert(FrameSendingSide<RelaySendingSide>);

asio::awaitable<void> run_writer(RelaySendingSide side, OutgoingReceiver queue) {
    auto handed_back = co_await forward_outgoing_frames(std::move(side), std::move(queue));
    (void)handed_back;
}

// Once the writer has ended, nothing sends on the connection any more: it is dropped, which
// also ends a read still waiting. The session itself never sends a close message.
asio::awaitable<void> release_when_written(async::TaskHandle writer, std::shared_ptr<RelayWebSocket> relay) {
    co_await writer.join();
    relay->drop();
}

void drop_connection(const std::shared_ptr<RelayWebSocket>& relay) {
    asio::post(relay->get_executor(), [relay] { relay->drop(); });
}

// Puts a state change or a controller message into the queue, waiting for room; one that
// cannot be made into a frame, or finds the writer gone, is dropped.
asio::awaitable<void> queue_control(const OutgoingSender& queue, const ControlMsg& message) {
    auto made = control_frame(message);
    if (!made) co_return;
    TunnelFrame frame = std::move(made).value();
    auto put = co_await queue.send(std::move(frame));
    (void)put;
}

// Everything a connection runs once it is registered. What cannot wait (aborting, clearing,
// closing the reader's hand-off) also happens when the session itself is dropped halfway.
struct RunningConnection {
    RunningConnection(std::shared_ptr<RelayWebSocket> r, std::shared_ptr<InputSignals> s,
                      std::shared_ptr<TunnelListener> listener)
        : relay(std::move(r)), signals(std::move(s)), viewers(std::make_shared<ViewerTally>(std::move(listener))) {}
    RunningConnection(const RunningConnection&) = delete;
    RunningConnection& operator=(const RunningConnection&) = delete;

    std::shared_ptr<RelayWebSocket> relay;
    std::shared_ptr<InputSignals> signals;
    std::optional<OutgoingSender> queue;
    std::shared_ptr<ViewerTally> viewers;
    SharedStreamTable table = std::make_shared<StreamTable>(viewers);
    async::TaskHandle writer;
    async::TaskHandle heartbeat;
    std::vector<async::TaskHandle> notifiers;
    bool released = false;

    void release() {
        if (released) return;
        released = true;
        heartbeat.abort();
        table->clear();
        viewers->stop();  // the streams end later; what they change is the next connection's
        queue.reset();
        for (auto& notifier : notifiers) notifier.abort();
        signals->close();
        if (writer) {
            auto closer = async::TaskHandle::spawn(relay->get_executor(), release_when_written(writer, relay));
            (void)closer;
        } else {
            drop_connection(relay);
        }
    }
    ~RunningConnection() { release(); }
};

template <class Clocks>
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    typename Clocks::Timer timer(co_await asio::this_coro::executor);
    timer.expires_at(Clocks::now() + duration);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

// Waits for the slot to hold the reader's first result: true, or false when the limit passed.
template <class Clocks>
asio::awaitable<bool> wait_for_answer(std::shared_ptr<InputSignals> signals) {
    typename Clocks::Timer timer(co_await asio::this_coro::executor);
    timer.expires_at(Clocks::now() + registration_limit);
    auto answered = signals->waiters->wait_until([&] { return signals->slot.has_value(); });
    auto expired = timer.async_wait(asio::use_awaitable);
    auto either = std::move(answered) || std::move(expired);
    auto which = co_await std::move(either);
    co_return which.index() == 0;
}

// What `register` reports, read anew on every attempt; the session's receivers have seen it.
struct StartState {
    bool read_only = false;
    bool auto_accept = false;
    DisplayState displays;
    QualityPreset quality = QualityPreset::sharp;
};

StartState take_start_state(SessionInputs& inputs) {
    StartState now;
    now.read_only = inputs.read_only_rx.borrow_and_update();
    now.auto_accept = inputs.auto_accept_rx.borrow_and_update();
    now.displays = inputs.display_rx.borrow_and_update();
    now.quality = inputs.quality_rx.borrow_and_update();
    return now;
}

control::Register make_register(const TunnelConfig& config, const ReconnectIdentity& identity, const StartState& now) {
    const device::DeviceInfo device = device::device_info();
    control::Register hello;
    hello.reconnect_session_id = identity.session_id;
    hello.reconnect_token = identity.reconnect_token;
    hello.read_only = now.read_only;
    hello.hostname = config.hostname;
    if (!config.device_id.empty()) hello.device_id = config.device_id;
    hello.os = std::string(platform::platform_word());
    hello.displays = now.displays.displays;
    hello.selected_display = now.displays.selected_display;
    hello.elevated = config.elevated;
    hello.auto_accept = now.auto_accept;
    hello.client_version = std::string(nimbra::version_text());
    hello.os_version = device.os_version;
    hello.username = device.username;
    hello.run_mode = config.run_mode;
    hello.local_ip = device.local_ip;
    hello.quality_preset = now.quality;
    return hello;
}

// `register` goes out directly and is flushed before anything else: no writer runs yet.
asio::awaitable<common::Result<void>> send_register(RelayWebSocket& relay, control::Register hello) {
    auto register_frame = control_frame(ControlMsg{std::move(hello)});
    if (!register_frame) co_return register_frame.error_value();
    std::string register_bytes = encode_frame(*register_frame);
    auto sending = relay.write_message(std::move(register_bytes));
    auto sent = co_await std::move(sending);
    if (!sent) co_return make_error("failed to send register frame", sent.error());
    co_return common::Result<void>{};
}

// The relay's answer to `register`, read by the connection's one reader, which then waits
// until the session releases the frame.
template <class Clocks>
asio::awaitable<common::Result<control::Registered>> await_registration(std::shared_ptr<InputSignals> signals) {
    auto waiting = wait_for_answer<Clocks>(signals);
    const bool answered = co_await std::move(waiting);
    if (!answered) co_return make_error("timed out waiting for relay registration");
    ReadResult first = std::move(*signals->take_read());
    if (!first) co_return first.error_value();
    if (!*first) co_return make_error("relay closed connection before registration");
    const TunnelFrame& answer = (*first)->frame;
    if (answer.kind != TunnelFrameKind::Control || answer.stream_id != 0)
        co_return make_error("unexpected handshake response from relay");
    if (const std::uint64_t dropped = (*first)->dropped)
        co_return make_error(
            "deserialize tunnel json payload",
            fmt::format("a payload of {} bytes, above the limit of {}", dropped, control_payload_limit));
    auto reply = parse_tunnel_payload<ControlMsg>(answer);
    if (!reply) co_return reply.error_value();
    if (auto* rejected = std::get_if<control::Error>(&*reply))
        co_return make_error(
            fmt::format("relay rejected registration: {}", common::escape_controls(rejected->message)));
    auto* registered = std::get_if<control::Registered>(&*reply);
    if (!registered) co_return make_error(fmt::format("unexpected control reply: {}", fmt_control_msg(*reply)));
    if (!well_formed_session_code(registered->session_code))
        co_return make_error(fmt::format("relay sent a malformed session code: {}",
                                         common::json::debug_quoted(registered->session_code.substr(0, 64))));
    co_return std::move(*registered);
}

// Keeps what the relay handed out for the next attempt and shows the registration.
void record_registration(const control::Registered& registered, const TunnelConfig& config,
                         std::string_view relay_http_base, bool read_only, ReconnectIdentity& identity,
                         TunnelListener* listener) {
    identity.session_id = registered.session_id;
    identity.reconnect_token = registered.reconnect_token;
    const std::string viewer_url = make_viewer_url(relay_http_base, registered.viewer_path);
    if (listener)
        listener->mark_connected(registered.session_id, registered.session_code, registered.ttl_secs, viewer_url);
    if (registered.reattached)
        log()->info("reconnected to existing support session session_code={}", registered.session_code);
    else if (config.console) print_session_banner(registered.session_code, viewer_url, read_only, registered.ttl_secs);
}

// The registered connection's tasks: from here on only the writer sends on the relay; the
// heartbeat and the notifiers of the wait run beside the loop. Returns the queue's sender.
template <class Clocks>
OutgoingSender start_connection_tasks(RunningConnection& running, SessionInputs& inputs,
                                      const asio::any_io_executor& executor) {
    auto [queue_tx, queue_rx] = make_outgoing_queue();
    running.queue.emplace(queue_tx);
    running.writer =
        async::TaskHandle::spawn(executor, run_writer(RelaySendingSide(running.relay), std::move(queue_rx)));
    running.heartbeat = async::TaskHandle::spawn(
        executor, run_heartbeat<Clocks>(inputs.read_only_rx, inputs.display_rx, inputs.quality_rx, queue_tx));
    // Each notifier watches its own copy; the session's receivers keep their own marks.
    auto& notifiers = running.notifiers;
    const auto& signals = inputs.signals;
    notifiers.push_back(async::TaskHandle::spawn(executor, notify_on_change(inputs.stop_rx, signals)));
    notifiers.push_back(async::TaskHandle::spawn(executor, notify_on_change(inputs.read_only_rx, signals)));
    notifiers.push_back(async::TaskHandle::spawn(executor, notify_on_change(inputs.auto_accept_rx, signals)));
    notifiers.push_back(async::TaskHandle::spawn(executor, notify_on_change(inputs.display_rx, signals)));
    notifiers.push_back(async::TaskHandle::spawn(executor, notify_on_change(inputs.quality_rx, signals)));
    if (inputs.control_rx)
        notifiers.push_back(async::TaskHandle::spawn(executor, notify_on_control(inputs.control_rx->probe(), signals)));
    return queue_tx;
}

// The stop watch spoke: whether the session ends. A final stop says goodbye to the relay
// first; a stop before a hand-over leaves the session to the next process.
template <class Clocks>
asio::awaitable<bool> stop_requested(async::WatchReceiver<StopReason>& stop_rx, const OutgoingSender& queue) {
    const StopReason reason = stop_rx.borrow_and_update();
    // Nobody left to write a reason: nothing will ever stop the session but this.
    if (reason == StopReason::running) co_return stop_rx.senders_gone();
    if (reason != StopReason::hand_over) {
        const ControlMsg goodbye{control::CloseSession{}};
        co_await queue_control(queue, goodbye);
        co_await sleep_for<Clocks>(close_session_grace);
    }
    co_return true;
}

// A state watch changed: the `update_*` message that tells the relay; none when the watch's
// senders are gone, which silences it for the rest of the connection.
std::optional<ControlMsg> state_update(int source, SessionInputs& inputs) {
    auto changed = [&](auto& rx) {
        if (rx.has_changed()) return true;
        inputs.silenced[source] = true;
        return false;
    };
    switch (source) {
        case read_only_input:
            if (!changed(inputs.read_only_rx)) return std::nullopt;
            return ControlMsg{control::UpdateMode{inputs.read_only_rx.borrow_and_update()}};
        case auto_accept_input:
            if (!changed(inputs.auto_accept_rx)) return std::nullopt;
            return ControlMsg{control::UpdateAutoAccept{inputs.auto_accept_rx.borrow_and_update()}};
        case displays_input: {
            if (!changed(inputs.display_rx)) return std::nullopt;
            DisplayState now = inputs.display_rx.borrow_and_update();
            return ControlMsg{control::UpdateDisplays{std::move(now.displays), now.selected_display}};
        }
        case quality_input:
            if (!changed(inputs.quality_rx)) return std::nullopt;
            return ControlMsg{control::UpdateQuality{inputs.quality_rx.borrow_and_update()}};
        default:
            return std::nullopt;
    }
}

// A controller message on its way to the relay. A disconnect or a decline that withdraws
// access closes every local stream before the message is queued: clearing the table shuts
// every stream's frames out at once, and what the streams queued before and the writer has
// not sent yet is taken back, so nothing of pylk's follows the message to the relay,
// however slowly the relay reads.
asio::awaitable<void> pass_controller_message(const ControlMsg& message, AccessGate& access,
                                              const SharedStreamTable& table, OutgoingSender& queue) {
    if (access.controller_message_sent(message)) {
        table->clear();
        queue.discard_if([](const TunnelFrame& frame) { return frame.stream_id != 0; });
    }
    co_await queue_control(queue, message);
}

// The reader's next result: a frame carried on, or the end of the connection.
asio::awaitable<std::optional<SessionEnd>> relay_read(ReadResult read, const FrameContext& frames) {
    if (!read) {
        log()->warn("tunnel read error err={}", plain(read.error_value()));
        co_return SessionClosed{};
    }
    if (!*read) co_return SessionClosed{};
    if (refuse_dropped(**read, frames)) co_return std::nullopt;
    TunnelFrame frame = std::move((*read)->frame);
    auto dispatching = dispatch_frame(std::move(frame), frames);
    auto terminated = co_await std::move(dispatching);
    if (terminated) co_return std::move(*terminated);
    co_return std::nullopt;
}

// The end steps: the streams and the heartbeat stop, the queue closes, and the writer gets
// `writer_end_limit` to send what it holds; one still busy is left running, and ends with
// the queue or the connection.
template <class Clocks>
asio::awaitable<void> end_connection(RunningConnection& running, OutgoingSender& queue_tx,
                                     const asio::any_io_executor& executor) {
    running.heartbeat.abort();
    running.table->clear();
    running.queue.reset();
    queue_tx = OutgoingSender();
    auto writer = running.writer;
    running.release();
    typename Clocks::Timer timer(executor);
    timer.expires_at(Clocks::now() + writer_end_limit);
    auto joined = writer.join();
    auto expired = timer.async_wait(asio::use_awaitable);
    auto either = std::move(joined) || std::move(expired);
    auto which = co_await std::move(either);
    (void)which;
}

}  // namespace

template <class Clocks>
asio::awaitable<common::Result<SessionEnd>> run_tunnel_session(
    const TunnelConfig& config, std::string tunnel_url, std::string relay_http_base, LocalHttpClientHandle http_client,
    ReconnectIdentity& identity, async::WatchReceiver<StopReason>& stop_rx, std::shared_ptr<TunnelListener> listener,
    std::optional<async::Receiver<ControlMsg>>& control_rx, SessionSeams seams) {
    // 1. Connect.
    auto connecting = connect_relay(tunnel_url, session_websocket_settings(), seams.connect);
    auto opened = co_await std::move(connecting);
    if (!opened) co_return opened.error_value();
    std::shared_ptr<RelayWebSocket> relay = opened->socket;
    const auto executor = relay->get_executor();

    // 2. to 5. Register with the state of now, and read the answer.
    SessionInputs inputs{stop_rx,           config.read_only_rx, config.auto_accept_rx,
                         config.display_rx, config.quality_rx,   control_rx};
    const StartState now = take_start_state(inputs);
    // Until the end, whatever way the session leaves, the connection is released with it.
    RunningConnection running(relay, inputs.signals, listener);
    auto sending = send_register(*relay, make_register(config, identity, now));
    if (auto sent = co_await std::move(sending); !sent) co_return sent.error_value();
    auto reader =
        async::TaskHandle::spawn(executor, read_relay(relay, inputs.signals, session_payload_limit(running.table)));
    (void)reader;  // it ends with the connection
    auto answering = await_registration<Clocks>(inputs.signals);
    auto registered = co_await std::move(answering);
    if (!registered) co_return registered.error_value();

    // 6. and 7. Record the registration and start the connection's tasks.
    record_registration(*registered, config, relay_http_base, now.read_only, identity, listener.get());
    // The connection's table is new and empty: a withdrawal here has nothing to close.
    const std::shared_ptr<AccessGate> access = seams.access ? seams.access : std::make_shared<AccessGate>();
    (void)access->registered(registered->reattached);
    OutgoingSender queue_tx = start_connection_tasks<Clocks>(running, inputs, executor);
    inputs.signals->release_frame();

    // 8. and 9. The loop.
    const ControlDispatch dispatch{config,
                                   listener,
                                   inputs.read_only_rx,
                                   inputs.auto_accept_rx,
                                   *access,
                                   *running.viewers,
                                   seams.request_sas ? seams.request_sas : config.request_sas,
                                   seams.blocking};
    const FrameContext frames{config,
                              http_client,
                              queue_tx,
                              running.table,
                              dispatch,
                              *access,
                              inputs.auto_accept_rx,
                              executor,
                              seams.open_http ? seams.open_http : OpenHttpStream(open_http_stream),
                              seams.open_ws ? seams.open_ws : OpenWsStream(open_ws_stream)};
    std::mt19937 rng{std::random_device{}()};
    std::optional<SessionEnd> outcome;
    while (!outcome) {
        auto waiting = next_input(inputs, rng);
        SessionInput input = co_await std::move(waiting);
        switch (input.source) {
            case stop_input:
                if (co_await stop_requested<Clocks>(stop_rx, queue_tx)) outcome = SessionStopped{};
                break;
            case read_only_input:
            case auto_accept_input:
            case displays_input:
            case quality_input:
                if (auto update = state_update(input.source, inputs)) co_await queue_control(queue_tx, *update);
                break;
            case control_input:
                co_await pass_controller_message(*input.control, *access, running.table, queue_tx);
                break;
            case relay_input:
                outcome = co_await relay_read(std::move(*input.read), frames);
                inputs.signals->release_frame();
                break;
            default:
                break;
        }
    }

    // 10. The end.
    if (std::holds_alternative<SessionStopped>(*outcome)) (void)access->stopped();
    co_await end_connection<Clocks>(running, queue_tx, executor);
    co_return std::move(*outcome);
}

template asio::awaitable<common::Result<SessionEnd>> run_tunnel_session<async::RealClocks>(
    const TunnelConfig&, std::string, std::string, LocalHttpClientHandle, ReconnectIdentity&,
    async::WatchReceiver<StopReason>&, std::shared_ptr<TunnelListener>, std::optional<async::Receiver<ControlMsg>>&,
    SessionSeams);
template asio::awaitable<common::Result<SessionEnd>> run_tunnel_session<async::ManualClocks>(
    const TunnelConfig&, std::string, std::string, LocalHttpClientHandle, ReconnectIdentity&,
    async::WatchReceiver<StopReason>&, std::shared_ptr<TunnelListener>, std::optional<async::Receiver<ControlMsg>>&,
    SessionSeams);

}  // namespace nimbra::tunnel
