#include "tunnel/session.h"

#include "async/task.h"
#include "async/waiters.h"
#include "tunnel/log.h"
#include "common/json.h"
#include "common/text.h"
#include "device/device.h"
#include "net/url.h"
#include "nimbra/version.h"
#include "platform/host.h"
#include "tunnel/control_json.h"
#include "tunnel/dispatch.h"
#include "tunnel/heartbeat.h"
#include "tunnel/outgoing.h"
#include "tunnel/stream_table.h"
#include "tunnel/streams.h"
#include "tunnel/writer.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdio>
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
            case TunnelFrameKind::WsClose: return control_payload_limit;
            case TunnelFrameKind::HttpBody:
            case TunnelFrameKind::WsText:
            case TunnelFrameKind::WsBinary: return table->data_room(stream_id, kind);
            default: return 0;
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

std::string make_viewer_url(std::string_view relay_http_base, std::string_view viewer_path) {
    std::string base;
    auto url = net::parse_url(relay_http_base);
    if (url) {
        base = url->scheme + "://" + url->host;
        if (url->port) base += ":" + std::to_string(*url->port);
        base += url->path;
    } else {
        // Text that does not parse still loses its query, fragment and user info.
        base = std::string(relay_http_base.substr(0, relay_http_base.find_first_of("?#")));
        const auto authority = base.find("://");
        if (authority != std::string::npos) {
            const auto host = authority + 3;
            const auto end = base.find('/', host);
            const auto at = base.rfind('@', end == std::string::npos ? std::string::npos : end);
            if (at != std::string::npos && at >= host) base.erase(host, at + 1 - host);
        }
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    base += viewer_path;
    return base;
}

bool well_formed_session_code(std::string_view code) {
    constexpr std::size_t longest = 16;
    if (code.empty() || code.size() > longest) return false;
    bool after_digit = false;
    for (char c : code) {
        if (c >= '0' && c <= '9') {
            after_digit = true;
        } else if ((c == ' ' || c == '-') && after_digit) {
            after_digit = false;
        } else {
            return false;
        }
    }
    return after_digit;
}

std::string session_banner_text(std::string_view session_code, std::string_view viewer_url, bool read_only,
                                std::uint64_t ttl_secs) {
    const std::string equals(60, '=');
    const std::string dashes(60, '-');
    std::string out;
    out += "\n";
    out += equals + "\n";
    out += "  Pylk Remote Support aktiv\n";
    out += dashes + "\n";
    out += fmt::format("  Session-Code : {}\n", session_code);
    out += fmt::format("  Modus        : {}\n", read_only ? "Nur Ansicht (--read-only)" : "Volle Steuerung (Maus & Tastatur)");
    out += fmt::format("  G\xC3\xBCltigkeit   : {} min\n", ttl_secs / 60);
    out += fmt::format("  Supporter-URL: {}\n", viewer_url);
    out += dashes + "\n";
    out += "  Beenden mit Ctrl+C (beendet lokalen pylk-Prozess sofort).\n";
    out += equals + "\n";
    out += "\n";
    return out;
}

void print_session_banner(std::string_view session_code, std::string_view viewer_url, bool read_only,
                          std::uint64_t ttl_secs) {
    // The address ends in the relay's path: on a terminal it stays text.
    const std::string text =
        session_banner_text(session_code, common::escape_controls(viewer_url), read_only, ttl_secs);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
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

using ReadResult = common::Result<std::optional<LimitedFrame>>;

// Where the session's wait learns that something may be ready, and the one-slot hand-off
// from the connection's reader. The reader reads the next message only once the session
// has finished with the previous one, so a frame never waits anywhere but on the relay
// while the session is busy (waiting for room included), and a branch that loses the
// wait takes nothing off the connection.
struct SessionSignals {
    std::shared_ptr<async::Waiters> waiters = std::make_shared<async::Waiters>();  // its mutex guards the rest
    std::uint64_t rings = 0;          // anything that may have become ready
    std::uint64_t control_taken = 0;  // control messages the session took
    std::optional<ReadResult> slot;   // the reader's latest, not taken yet
    bool busy = false;                // the session is still handling the last one taken
    bool closed = false;              // the session is gone: the reader stops

    void ring() {
        {
            std::lock_guard lock(waiters->mutex);
            ++rings;
        }
        waiters->wake_all();
    }
    void release_frame() {
        {
            std::lock_guard lock(waiters->mutex);
            busy = false;
        }
        waiters->wake_all();
    }
    void close() {
        {
            std::lock_guard lock(waiters->mutex);
            closed = true;
            slot.reset();
        }
        waiters->wake_all();
    }
};

asio::awaitable<void> read_relay(std::shared_ptr<RelayWebSocket> relay, std::shared_ptr<SessionSignals> signals,
                                 PayloadLimit limit) {
    for (;;) {
        auto op = relay->read_limited_frame(limit);
        ReadResult read = co_await std::move(op);
        const bool last = !read || !*read;
        {
            std::lock_guard lock(signals->waiters->mutex);
            if (signals->closed) co_return;
            signals->slot.emplace(std::move(read));
            ++signals->rings;
        }
        signals->waiters->wake_all();
        if (last) co_return;
        co_await signals->waiters->wait_until(
            [&] { return signals->closed || (!signals->slot && !signals->busy); });
        std::lock_guard lock(signals->waiters->mutex);
        if (signals->closed) co_return;
    }
}

template <class T>
asio::awaitable<void> ring_on_change(async::WatchReceiver<T> rx, std::shared_ptr<SessionSignals> signals) {
    for (;;) {
        const bool alive = co_await rx.changed();
        signals->ring();
        if (!alive) co_return;
    }
}

asio::awaitable<void> ring_on_control(async::Receiver<ControlMsg>::Probe probe, std::shared_ptr<SessionSignals> signals) {
    for (;;) {
        std::uint64_t taken;
        {
            std::lock_guard lock(signals->waiters->mutex);
            taken = signals->control_taken;
        }
        const bool queued = co_await probe.ready();
        signals->ring();
        if (!queued) co_return;
        co_await signals->waiters->wait_until([&] { return signals->control_taken != taken; });
    }
}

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

// Close codes that a close frame may carry (RFC 6455 section 7.4); any other code from the
// relay becomes a close without a code rather than an invalid frame to the local side.
bool close_code_allowed(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

enum Branch : int { stop_branch = 0, read_only_branch, auto_accept_branch, control_branch, displays_branch,
                    quality_branch, relay_branch, branch_count };

struct SessionEvent {
    int branch = stop_branch;
    std::optional<ControlMsg> control;
    std::optional<ReadResult> read;
};

// What one connection waits on, and the tasks that ring when one of them may be ready.
struct SessionSources {
    async::WatchReceiver<StopReason>& stop_rx;
    async::WatchReceiver<bool> read_only_rx;
    async::WatchReceiver<bool> auto_accept_rx;
    DisplayReceiver display_rx;
    async::WatchReceiver<QualityPreset> quality_rx;
    std::optional<async::Receiver<ControlMsg>>& control_rx;
    std::shared_ptr<SessionSignals> signals = std::make_shared<SessionSignals>();
    // Watches whose senders are gone and a closed control channel stay silent for the rest
    // of the connection, so that nothing completes on every turn.
    std::array<bool, branch_count> set_aside{};

    template <class T>
    std::optional<SessionEvent> watch_ready(int branch, async::WatchReceiver<T>& rx) {
        if (set_aside[branch]) return std::nullopt;
        if (rx.has_changed() || rx.senders_gone()) return SessionEvent{branch, {}, {}};
        return std::nullopt;
    }

    std::optional<SessionEvent> try_branch(int branch) {
        switch (branch) {
            case stop_branch:
                if (stop_rx.has_changed() || stop_rx.senders_gone()) return SessionEvent{stop_branch, {}, {}};
                return std::nullopt;
            case read_only_branch: return watch_ready(branch, read_only_rx);
            case auto_accept_branch: return watch_ready(branch, auto_accept_rx);
            case displays_branch: return watch_ready(branch, display_rx);
            case quality_branch: return watch_ready(branch, quality_rx);
            case control_branch: {
                if (!control_rx || set_aside[branch]) return std::nullopt;
                auto message = control_rx->try_recv();
                if (!message && control_rx->senders_gone()) {
                    message = control_rx->try_recv();  // one may have come with the last sender's going
                    if (!message) set_aside[branch] = true;
                }
                if (!message) return std::nullopt;
                {
                    std::lock_guard lock(signals->waiters->mutex);
                    ++signals->control_taken;
                }
                signals->waiters->wake_all();
                return SessionEvent{branch, std::move(message), {}};
            }
            case relay_branch: {
                std::lock_guard lock(signals->waiters->mutex);
                if (!signals->slot) return std::nullopt;
                SessionEvent event{branch, {}, std::move(signals->slot)};
                signals->slot.reset();
                signals->busy = true;
                return event;
            }
            default: return std::nullopt;
        }
    }
};

// The seven-way wait of one loop turn: the seven are tried in cyclic order from a start
// drawn anew at every look, so that none is favoured and a busy relay cannot starve the
// stop watch; a look that finds nothing ready waits for the next ring.
asio::awaitable<SessionEvent> poll_session_select(SessionSources& sources, std::mt19937& rng) {
    std::uniform_int_distribution<int> start_at(0, branch_count - 1);
    auto signals = sources.signals;
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(signals->waiters->mutex);
            seen = signals->rings;
        }
        const int start = start_at(rng);
        for (int k = 0; k < branch_count; ++k) {
            auto event = sources.try_branch((start + k) % branch_count);
            if (event) co_return std::move(*event);
        }
        co_await signals->waiters->wait_until([&] { return signals->rings != seen; });
    }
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

// Text of the stream error that ends a stream whose local side stopped taking the relay's data.
constexpr std::string_view stream_overrun_text = "local side not reading";

// Everything a connection runs once it is registered. What cannot wait (aborting, clearing,
// closing the reader's hand-off) also happens when the session itself is dropped halfway.
struct RunningConnection {
    RunningConnection(std::shared_ptr<RelayWebSocket> r, std::shared_ptr<SessionSignals> s,
                      std::shared_ptr<TunnelListener> listener)
        : relay(std::move(r)), signals(std::move(s)), viewers(std::make_shared<ViewerTally>(std::move(listener))) {}
    RunningConnection(const RunningConnection&) = delete;
    RunningConnection& operator=(const RunningConnection&) = delete;

    std::shared_ptr<RelayWebSocket> relay;
    std::shared_ptr<SessionSignals> signals;
    std::optional<OutgoingSender> queue;
    std::shared_ptr<ViewerTally> viewers;
    SharedStreamTable table = std::make_shared<StreamTable>(viewers);
    async::TaskHandle writer;
    async::TaskHandle heartbeat;
    std::vector<async::TaskHandle> ringers;
    bool released = false;

    void release() {
        if (released) return;
        released = true;
        heartbeat.abort();
        table->clear();
        viewers->stop();  // the streams end later; what they change is the next connection's
        queue.reset();
        for (auto& ringer : ringers) ringer.abort();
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

struct FrameContext {
    const TunnelConfig& config;
    const LocalHttpClientHandle& http_client;
    const OutgoingSender& queue;
    const SharedStreamTable& table;
    const ControlDispatch& dispatch;
    AccessGate& access;
    const async::WatchReceiver<bool>& auto_accept_rx;
    asio::any_io_executor executor;
    OpenHttpStream open_http;
    OpenWsStream open_ws;
};

// The local server's address as it is now; each stream keeps the values of its opening.
LocalTarget::Address local_address(const TunnelConfig& config) {
    if (!config.local_target) return {};
    return config.local_target->read();
}

// A bad stream head is answered without waiting: when the queue is full the answer is dropped.
void refuse_head(const OutgoingSender& queue, std::uint32_t stream_id, std::string_view what, const common::Error& error) {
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

// A frame whose payload the reader dropped as too large. A control message is refused, a
// stream head is answered as a bad one, and data beyond a stream's room ends the stream;
// true when that was all. Other frames (false) act without their payload, which nothing
// reads but a close record, whose absence closes the local WebSocket without a code.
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
        default: return false;
    }
}

asio::awaitable<std::optional<SessionTerminated>> dispatch_frame(TunnelFrame frame, const FrameContext& with) {
    const std::uint32_t id = frame.stream_id;
    switch (frame.kind) {
        case TunnelFrameKind::Control: co_return dispatch_control(frame, with.dispatch);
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
        case TunnelFrameKind::WsOpened: break;
        case TunnelFrameKind::HttpBody: {
            auto sender = with.table->copy_http_sender(id);
            HttpBodyChunk chunk{std::string(frame.payload.text())};
            frame = TunnelFrame{};
            deliver(with, id, sender, std::move(chunk));
            break;
        }
        // The end of the request body only: the entry stays until its task ends, so that the
        // relay's stream error can still abort a response that is running.
        case TunnelFrameKind::HttpEnd: with.table->end_body(id); break;
        case TunnelFrameKind::StreamError: with.table->abort(id); break;
        case TunnelFrameKind::WsText:
        case TunnelFrameKind::WsBinary: {
            auto sender = with.table->copy_ws_sender(id);
            if (!sender) break;
            const bool text = frame.kind == TunnelFrameKind::WsText;
            if (text && !common::is_valid_utf8(frame.payload.text())) break;
            WsMessage message{text ? WsMessage::Kind::text : WsMessage::Kind::binary, std::string(frame.payload.text()), {}};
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

template <class Clocks>
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    typename Clocks::Timer timer(co_await asio::this_coro::executor);
    timer.expires_at(Clocks::now() + duration);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

// Waits for the slot to hold the reader's first result: true, or false when the limit passed.
template <class Clocks>
asio::awaitable<bool> wait_for_answer(std::shared_ptr<SessionSignals> signals) {
    typename Clocks::Timer timer(co_await asio::this_coro::executor);
    timer.expires_at(Clocks::now() + registration_limit);
    auto answered = signals->waiters->wait_until([&] { return signals->slot.has_value(); });
    auto expired = timer.async_wait(asio::use_awaitable);
    auto either = std::move(answered) || std::move(expired);
    auto which = co_await std::move(either);
    co_return which.index() == 0;
}

}  // namespace

template <class Clocks>
asio::awaitable<common::Result<SessionEnd>> run_tunnel_session(
    const TunnelConfig& config, std::string tunnel_url, std::string relay_http_base,
    LocalHttpClientHandle http_client, ReconnectIdentity& identity, async::WatchReceiver<StopReason>& stop_rx,
    std::shared_ptr<TunnelListener> listener, std::optional<async::Receiver<ControlMsg>>& control_rx,
    SessionSeams seams) {
    // 1. Connect.
    auto connecting = connect_relay(tunnel_url, session_websocket_settings(), seams.connect);
    auto opened = co_await std::move(connecting);
    if (!opened) co_return opened.error_value();
    std::shared_ptr<RelayWebSocket> relay = opened->socket;
    const auto executor = relay->get_executor();

    // 2. The current state, taken anew on every attempt.
    SessionSources sources{stop_rx,           config.read_only_rx, config.auto_accept_rx, config.display_rx,
                           config.quality_rx, control_rx};
    const bool read_only = sources.read_only_rx.borrow_and_update();
    const bool auto_accept = sources.auto_accept_rx.borrow_and_update();
    const DisplayState displays = sources.display_rx.borrow_and_update();
    const QualityPreset quality = sources.quality_rx.borrow_and_update();
    const device::DeviceInfo device = device::device_info();

    // 3. and 4. `register`, sent directly and flushed before anything else.
    control::Register hello;
    hello.reconnect_session_id = identity.session_id;
    hello.reconnect_token = identity.reconnect_token;
    hello.read_only = read_only;
    hello.hostname = config.hostname;
    if (!config.device_id.empty()) hello.device_id = config.device_id;
    hello.os = std::string(platform::platform_word());
    hello.displays = displays.displays;
    hello.selected_display = displays.selected_display;
    hello.elevated = config.elevated;
    hello.auto_accept = auto_accept;
    hello.client_version = std::string(nimbra::version_text());
    hello.os_version = device.os_version;
    hello.username = device.username;
    hello.run_mode = config.run_mode;
    hello.local_ip = device.local_ip;
    hello.quality_preset = quality;
    // Until the end, whatever way the session leaves, the connection is released with it.
    RunningConnection running(relay, sources.signals, listener);
    auto register_frame = control_frame(ControlMsg{std::move(hello)});
    if (!register_frame) co_return register_frame.error_value();
    std::string register_bytes = encode_frame(*register_frame);
    auto sending = relay->write_message(std::move(register_bytes));
    auto sent = co_await std::move(sending);
    if (!sent) co_return make_error("failed to send register frame", sent.error());

    // 5. The registration answer, read by the connection's one reader.
    auto signals = sources.signals;
    auto reader = async::TaskHandle::spawn(executor, read_relay(relay, signals, session_payload_limit(running.table)));
    (void)reader;  // it ends with the connection
    auto fail = [](common::Error error) -> common::Result<SessionEnd> { return error; };
    auto waiting = wait_for_answer<Clocks>(signals);
    const bool answered = co_await std::move(waiting);
    if (!answered) co_return fail(make_error("timed out waiting for relay registration"));
    ReadResult first = [&] {
        std::lock_guard lock(signals->waiters->mutex);
        ReadResult taken = std::move(*signals->slot);
        signals->slot.reset();
        signals->busy = true;
        return taken;
    }();
    if (!first) co_return fail(first.error_value());
    if (!*first) co_return fail(make_error("relay closed connection before registration"));
    const TunnelFrame& answer = (*first)->frame;
    if (answer.kind != TunnelFrameKind::Control || answer.stream_id != 0)
        co_return fail(make_error("unexpected handshake response from relay"));
    if (const std::uint64_t dropped = (*first)->dropped)
        co_return fail(make_error("deserialize tunnel json payload",
                                  fmt::format("a payload of {} bytes, above the limit of {}", dropped,
                                              control_payload_limit)));
    auto reply = parse_tunnel_payload<ControlMsg>(answer);
    if (!reply) co_return fail(reply.error_value());
    if (auto* rejected = std::get_if<control::Error>(&*reply))
        co_return fail(make_error(
            fmt::format("relay rejected registration: {}", common::escape_controls(rejected->message))));
    auto* registered = std::get_if<control::Registered>(&*reply);
    if (!registered) co_return fail(make_error(fmt::format("unexpected control reply: {}", fmt_control_msg(*reply))));
    if (!well_formed_session_code(registered->session_code))
        co_return fail(make_error(fmt::format("relay sent a malformed session code: {}",
                                              common::json::debug_quoted(registered->session_code.substr(0, 64)))));

    // 6. Record the registration.
    identity.session_id = registered->session_id;
    identity.reconnect_token = registered->reconnect_token;
    const std::string viewer_url = make_viewer_url(relay_http_base, registered->viewer_path);
    if (listener)
        listener->mark_connected(registered->session_id, registered->session_code, registered->ttl_secs, viewer_url);
    if (registered->reattached)
        log()->info("reconnected to existing support session session_code={}", registered->session_code);
    else if (config.console)
        print_session_banner(registered->session_code, viewer_url, read_only, registered->ttl_secs);
    // The connection's table is new and empty: a withdrawal here has nothing to close.
    const std::shared_ptr<AccessGate> access = seams.access ? seams.access : std::make_shared<AccessGate>();
    (void)access->registered(registered->reattached);

    // 7. The connection's machinery; from here on only the writer sends on the relay.
    auto [queue_tx, queue_rx] = make_outgoing_queue();
    running.queue.emplace(queue_tx);
    running.writer = async::TaskHandle::spawn(executor, run_writer(RelaySendingSide(relay), std::move(queue_rx)));
    running.heartbeat = async::TaskHandle::spawn(
        executor, run_heartbeat<Clocks>(sources.read_only_rx, sources.display_rx, sources.quality_rx, queue_tx));
    {
        // Each ringer watches its own copy; the session's receivers keep their own marks.
        running.ringers.push_back(async::TaskHandle::spawn(executor, ring_on_change(stop_rx, signals)));
        running.ringers.push_back(async::TaskHandle::spawn(executor, ring_on_change(sources.read_only_rx, signals)));
        running.ringers.push_back(async::TaskHandle::spawn(executor, ring_on_change(sources.auto_accept_rx, signals)));
        running.ringers.push_back(async::TaskHandle::spawn(executor, ring_on_change(sources.display_rx, signals)));
        running.ringers.push_back(async::TaskHandle::spawn(executor, ring_on_change(sources.quality_rx, signals)));
        if (control_rx)
            running.ringers.push_back(async::TaskHandle::spawn(executor, ring_on_control(control_rx->probe(), signals)));
    }
    { auto answered_frame = std::move(first); }
    signals->release_frame();

    // 8. and 9. The loop.
    const ControlDispatch dispatch{config,
                                   listener,
                                   sources.read_only_rx,
                                   sources.auto_accept_rx,
                                   *access,
                                   *running.viewers,
                                   seams.request_sas ? seams.request_sas : config.request_sas,
                                   seams.blocking};
    const FrameContext frames{config,   http_client, queue_tx, running.table, dispatch, *access, sources.auto_accept_rx,
                              executor,
                              seams.open_http ? seams.open_http : OpenHttpStream(open_http_stream),
                              seams.open_ws ? seams.open_ws : OpenWsStream(open_ws_stream)};
    std::mt19937 rng{std::random_device{}()};
    std::optional<SessionEnd> outcome;
    while (!outcome) {
        auto polling = poll_session_select(sources, rng);
        SessionEvent event = co_await std::move(polling);
        switch (event.branch) {
            case stop_branch: {
                const StopReason reason = stop_rx.borrow_and_update();
                if (reason == StopReason::running) {
                    // Nobody is left to write a reason: nothing will ever stop the session but this.
                    if (stop_rx.senders_gone()) outcome = SessionStopped{};
                    break;
                }
                if (reason != StopReason::hand_over) {
                    const ControlMsg goodbye{control::CloseSession{}};
                    co_await queue_control(queue_tx, goodbye);
                    co_await sleep_for<Clocks>(close_session_grace);
                }
                outcome = SessionStopped{};
                break;
            }
            case read_only_branch:
            case auto_accept_branch:
            case displays_branch:
            case quality_branch: {
                std::optional<ControlMsg> update;
                auto changed = [&](auto& rx) {
                    if (rx.has_changed()) return true;
                    sources.set_aside[event.branch] = true;
                    return false;
                };
                if (event.branch == read_only_branch && changed(sources.read_only_rx))
                    update = ControlMsg{control::UpdateMode{sources.read_only_rx.borrow_and_update()}};
                if (event.branch == auto_accept_branch && changed(sources.auto_accept_rx))
                    update = ControlMsg{control::UpdateAutoAccept{sources.auto_accept_rx.borrow_and_update()}};
                if (event.branch == displays_branch && changed(sources.display_rx)) {
                    DisplayState now = sources.display_rx.borrow_and_update();
                    update = ControlMsg{control::UpdateDisplays{std::move(now.displays), now.selected_display}};
                }
                if (event.branch == quality_branch && changed(sources.quality_rx))
                    update = ControlMsg{control::UpdateQuality{sources.quality_rx.borrow_and_update()}};
                if (update) co_await queue_control(queue_tx, *update);
                break;
            }
            case control_branch: {
                // A disconnect or a decline that withdraws access closes every local stream
                // before the message is queued: clearing the table shuts every stream's
                // frames out at once, and what the streams queued before and the writer has
                // not sent yet is taken back, so nothing of pylk's follows the message to the
                // relay, however slowly the relay reads.
                if (access->controller_message_sent(*event.control)) {
                    running.table->clear();
                    queue_tx.discard_if([](const TunnelFrame& frame) { return frame.stream_id != 0; });
                }
                co_await queue_control(queue_tx, *event.control);
                break;
            }
            case relay_branch: {
                ReadResult read = std::move(*event.read);
                if (!read) {
                    log()->warn("tunnel read error err={}", plain(read.error_value()));
                    outcome = SessionClosed{};
                } else if (!*read) {
                    outcome = SessionClosed{};
                } else if (!refuse_dropped(**read, frames)) {
                    TunnelFrame frame = std::move((*read)->frame);
                    auto dispatching = dispatch_frame(std::move(frame), frames);
                    auto terminated = co_await std::move(dispatching);
                    if (terminated) outcome = std::move(*terminated);
                }
                signals->release_frame();
                break;
            }
            default: break;
        }
    }

    // 10. The end.
    if (std::holds_alternative<SessionStopped>(*outcome)) (void)access->stopped();
    running.heartbeat.abort();
    running.table->clear();
    running.queue.reset();
    queue_tx = OutgoingSender();
    auto writer = running.writer;
    running.release();
    {
        typename Clocks::Timer timer(executor);
        timer.expires_at(Clocks::now() + writer_end_limit);
        auto joined = writer.join();
        auto expired = timer.async_wait(asio::use_awaitable);
        auto either = std::move(joined) || std::move(expired);
        auto which = co_await std::move(either);
        (void)which;  // a writer still busy is left running; it ends with the queue or the connection
    }
    co_return std::move(*outcome);
}

template asio::awaitable<common::Result<SessionEnd>> run_tunnel_session<async::RealClocks>(
    const TunnelConfig&, std::string, std::string, LocalHttpClientHandle, ReconnectIdentity&,
    async::WatchReceiver<StopReason>&, std::shared_ptr<TunnelListener>,
    std::optional<async::Receiver<ControlMsg>>&, SessionSeams);
template asio::awaitable<common::Result<SessionEnd>> run_tunnel_session<async::ManualClocks>(
    const TunnelConfig&, std::string, std::string, LocalHttpClientHandle, ReconnectIdentity&,
    async::WatchReceiver<StopReason>&, std::shared_ptr<TunnelListener>,
    std::optional<async::Receiver<ControlMsg>>&, SessionSeams);

}  // namespace nimbra::tunnel
