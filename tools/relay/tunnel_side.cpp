#include "relay_impl.h"

#include "tunnel/control_json.h"
#include "tunnel/message_buffer.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace nimbra::relay {
namespace {

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string describe(const RecordedMessage& m) {
    if (!m.binary) return fmt::format("text message of {} bytes", m.bytes.size());
    if (!m.frame) return fmt::format("binary message of {} bytes that is no frame", m.bytes.size());
    return fmt::format("frame 0x{:02x} on stream {}, {} payload bytes", static_cast<unsigned>(m.frame->kind),
                       m.frame->stream_id, m.frame->payload.size());
}

// A body or message frame of a stream: the bulk of a transfer.
bool is_stream_data(const RecordedMessage& m) {
    if (!m.frame) return false;
    using Kind = tunnel::TunnelFrameKind;
    const Kind kind = m.frame->kind;
    return kind == Kind::HttpBody || kind == Kind::WsText || kind == Kind::WsBinary;
}

// A message that passed the relay: its record and whether the record is kept. The frame
// takes the message's storage over; only a kept record copies the bytes (a stream's bulk
// frames, when not recorded, are never copied).
struct Passed {
    RecordedMessage record;  // `bytes` left empty unless kept
    bool keep = true;
};

Passed passed(bool binary, std::string bytes, bool record_stream_frames) {
    Passed p;
    p.record.binary = binary;
    tunnel::SharedBytes shared(std::move(bytes));
    if (binary) {
        auto frame = tunnel::parse_frame_header(shared);
        if (frame) p.record.frame = std::move(frame).value();
    }
    p.keep = record_stream_frames || !p.record.frame || p.record.frame->stream_id == 0;
    if (p.keep) p.record.bytes = std::string(shared.text());
    return p;
}

}  // namespace

template <class Ws>
asio::awaitable<void> Relay::Impl::read_loop(std::uint64_t id, Ws& ws, async::WatchReceiver<bool> reading) {
    std::string why;
    for (;;) {
        while (!reading.borrow_and_update()) {
            const bool more = co_await reading.changed();
            if (!more) break;  // the connection is being dropped: the read below fails
        }
        std::string message;
        const beast::error_code ec = co_await tunnel::read_message(ws, message);
        if (ec == websocket::error::closed) {
            why = fmt::format("closed by the client with code {}", static_cast<unsigned>(ws.reason().code));
            break;
        }
        if (ec) {
            why = ec.message();
            break;
        }
        Passed p = passed(ws.got_binary(), std::move(message), options.record_stream_frames);
        RecordedMessage& m = p.record;
        const bool keep = p.keep;
        if (options.debug_events || !is_stream_data(m)) event(id, "received " + describe(m));
        const bool text = !m.binary;
        std::optional<tunnel::ControlMsg> control;
        if (m.frame && m.frame->kind == tunnel::TunnelFrameKind::Control) {
            auto read = tunnel::parse_tunnel_payload<tunnel::ControlMsg>(*m.frame);
            if (read) control = std::move(read).value();
        }
        tell_message_hook(id, m);
        // Applied before its line is printed and before the record shows, so that whoever
        // reads either sees its effect.
        if (control) apply(id, *control);
        if (m.frame && m.frame->kind == tunnel::TunnelFrameKind::Control)
            control_line(id, m.frame->payload.text(), control);
        std::optional<tunnel::TunnelFrame> stream_frame;
        if (m.frame && m.frame->stream_id != 0 && m.frame->kind != tunnel::TunnelFrameKind::Control)
            stream_frame = m.frame;
        if (options.record_messages) {
            update(id, [&](ConnectionRecord& r) {
                if (control) r.control.push_back(*control);
                if (keep) r.received.push_back(std::move(m));
            });
        }
        if (text) queue(id, Outgoing{Outgoing::Kind::close, "binary messages only", 1003});
        if (control) {
            if (auto* reg = std::get_if<tunnel::control::Register>(&*control)) {
                auto answer_register_task = answer_register(id, std::move(*reg));
                co_await std::move(answer_register_task);
            }
        }
        if (stream_frame) {
            // Waits while the supporter's queue is full: the tunnel is not read meanwhile.
            auto to = stream_sender(id, stream_frame->stream_id);
            if (to) {
                auto sent = co_await to.send(std::move(*stream_frame));
                (void)sent;  // the supporter is gone: the frame has no taker
            }
        }
    }
    finish(id, why);
}

void Relay::Impl::tell_message_hook(std::uint64_t id, const RecordedMessage& m) {
    std::function<void(std::uint64_t, const RecordedMessage&)> hook;
    {
        std::lock_guard lock(mutex);
        hook = message_hook;
    }
    if (hook) hook(id, m);
}

void Relay::Impl::control_line(std::uint64_t id, std::string_view payload,
                               const std::optional<tunnel::ControlMsg>& msg) {
    std::function<void(const std::string&)> to;
    {
        std::lock_guard lock(mutex);
        to = print_control;
    }
    if (!to) return;
    const std::string_view tag = msg ? tunnel::control_tag_words[msg->index()] : std::string_view("unreadable");
    to(fmt::format("connection {}: {} {}", id, tag, payload));
}

bool Relay::Impl::queue_control(std::uint64_t id, const tunnel::ControlMsg& msg, std::uint32_t stream_id) {
    auto frame = tunnel::control_frame(msg);
    if (!frame) return false;
    frame->stream_id = stream_id;
    return queue(id, Outgoing{Outgoing::Kind::binary, tunnel::encode_frame(*frame)});
}

// What a client's control message changes at once (`register` is answered apart).
void Relay::Impl::apply(std::uint64_t id, const tunnel::ControlMsg& msg) {
    namespace control = tunnel::control;
    if (std::holds_alternative<control::Heartbeat>(msg)) {
        queue_control(id, control::HeartbeatAck{now_ms()});
    } else if (const auto* update = std::get_if<control::UpdateAutoAccept>(&msg)) {
        with_session(id, [&](Session& s) { s.record.auto_accept = update->auto_accept; });
    } else if (const auto* decision = std::get_if<control::SessionDecision>(&msg)) {
        with_session(id, [&](Session& s) { sessions.decide(s, *decision); });
    } else if (std::holds_alternative<control::DisconnectViewers>(msg)) {
        with_session(id, [&](Session& s) { sessions.disconnect_supporters(s); });
    } else if (std::holds_alternative<control::CloseSession>(msg)) {
        with_session(id, [&](Session& s) { sessions.close(s); });
    }
}

async::Sender<tunnel::TunnelFrame> Relay::Impl::stream_sender(std::uint64_t id, std::uint32_t stream_id) {
    std::lock_guard lock(mutex);
    if (!connections.contains(id)) return {};
    Session* s = sessions.served_by(id);
    return s ? s->streams.sender(stream_id) : async::Sender<tunnel::TunnelFrame>{};
}

asio::awaitable<void> Relay::Impl::answer_register(std::uint64_t id, tunnel::control::Register reg) {
    const RegistrationAnswer answer = controls.next_registration_answer();
    if (answer.delay.count() > 0) {
        asio::steady_timer timer(io, answer.delay);
        auto [ec] = co_await timer.async_wait(as_tuple);
        (void)ec;
    }
    using Kind = RegistrationAnswer::Kind;
    switch (answer.kind) {
        case Kind::none:
            co_return;
        case Kind::error:
            queue_control(id, tunnel::control::Error{answer.text}, answer.stream_id);
            co_return;
        case Kind::message:
            if (answer.message) queue_control(id, *answer.message, answer.stream_id);
            co_return;
        case Kind::text:
            queue(id, Outgoing{Outgoing::Kind::text, answer.text});
            co_return;
        case Kind::frame:
            queue(id, Outgoing{Outgoing::Kind::binary, tunnel::encode_frame(answer.frame)});
            co_return;
        case Kind::registered:
            break;
    }
    Sessions::Registration done;
    {
        std::lock_guard lock(mutex);
        if (!connections.contains(id)) co_return;
        done = sessions.register_pc(id, reg);
    }
    const tunnel::control::Registered& registered = done.registered;
    const std::uint64_t replaced = done.replaced;
    if (replaced) {
        event(replaced, "replaced by connection " + std::to_string(id));
        queue(replaced, Outgoing{Outgoing::Kind::close, "replaced by a newer connection", 1000});
    }
    for (const auto older : done.retired) {
        event(older, "its session ended: connection " + std::to_string(id) + " registered the same device afresh");
        queue(older, Outgoing{Outgoing::Kind::close, "replaced by a newer registration of this device", 1000});
    }
    if (!done.book.empty()) {
        const std::string failed = save_device_codes(*sessions.codes_file(), done.book);
        if (!failed.empty()) note("the device codes are not saved: " + failed);
    }
    if (queue_control(id, registered, answer.stream_id)) {
        update(id, [&](ConnectionRecord& r) { r.registered = registered; });
        // The code the PC's user reads out and where a supporter goes with it (scripts/run-app
        // shows both from this line).
        event(id, fmt::format("registered: session code {}, viewer path {}", registered.session_code,
                              registered.viewer_path));
    }
}

// ---- The stream bridge's way to the PCs ----

std::optional<TunnelLink::Opened> Relay::Impl::open_stream(const std::string& session_id,
                                                           std::shared_ptr<StreamEntry> entry) {
    std::lock_guard lock(mutex);
    return sessions.open_stream(session_id, std::move(entry));
}

void Relay::Impl::close_stream(const std::string& session_id, std::uint32_t id,
                               const std::shared_ptr<StreamEntry>& entry) {
    std::lock_guard lock(mutex);
    entry->frames = {};
    if (Session* s = sessions.by_id(session_id)) s->streams.remove(id, entry);
}

asio::awaitable<bool> Relay::Impl::to_pc(std::uint64_t connection, tunnel::TunnelFrame frame) {
    async::Sender<Outgoing> out;
    {
        std::lock_guard lock(mutex);
        auto it = connections.find(connection);
        if (it != connections.end()) out = it->second->out;
    }
    if (!out) co_return false;
    Outgoing item{Outgoing::Kind::binary, tunnel::encode_frame(frame)};
    auto sent = co_await out.send(std::move(item));
    co_return static_cast<bool>(sent);
}

void Relay::Impl::count_viewers(const std::string& session_id, int change) {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> counted;
    {
        std::lock_guard lock(mutex);
        counted = sessions.count_viewers(session_id, change);
    }
    if (counted && counted->first) queue_control(counted->first, tunnel::control::ViewerCount{counted->second});
}

template <class Ws>
asio::awaitable<void> Relay::Impl::write_loop(std::uint64_t id, Ws& ws, async::Receiver<Outgoing> items) {
    for (;;) {
        auto item = co_await items.recv();
        if (!item) co_return;
        beast::error_code failed;
        auto bytes = asio::buffer(item->bytes);
        switch (item->kind) {
            case Outgoing::Kind::binary:
            case Outgoing::Kind::text: {
                const bool binary = item->kind == Outgoing::Kind::binary;
                ws.binary(binary);
                auto [ec, n] = co_await ws.async_write(bytes, as_tuple);
                failed = ec;
                if (!ec) {
                    Passed p = passed(binary, std::move(item->bytes), options.record_stream_frames);
                    if (p.keep && options.record_messages)
                        update(id, [&](ConnectionRecord& r) { r.sent.push_back(std::move(p.record)); });
                }
                break;
            }
            case Outgoing::Kind::raw: {
                auto [ec, n] = co_await asio::async_write(ws.next_layer(), bytes, as_tuple);
                failed = ec;
                break;
            }
            case Outgoing::Kind::close: {
                websocket::close_reason reason(static_cast<websocket::close_code>(item->code), item->bytes);
                auto [ec] = co_await ws.async_close(reason, as_tuple);
                failed = ec;
                break;
            }
        }
        if (failed) co_return;  // the read loop sees the broken connection too
    }
}

template asio::awaitable<void> Relay::Impl::read_loop(std::uint64_t, PlainWs&, async::WatchReceiver<bool>);
template asio::awaitable<void> Relay::Impl::read_loop(std::uint64_t, TlsWs&, async::WatchReceiver<bool>);
template asio::awaitable<void> Relay::Impl::write_loop(std::uint64_t, PlainWs&, async::Receiver<Outgoing>);
template asio::awaitable<void> Relay::Impl::write_loop(std::uint64_t, TlsWs&, async::Receiver<Outgoing>);

}  // namespace nimbra::relay
