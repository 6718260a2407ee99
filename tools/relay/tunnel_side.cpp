#include "relay_impl.h"

#include "common/json.h"
#include "common/random.h"
#include "tunnel/control_json.h"
#include "tunnel/message_buffer.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace nimbra::relay {
namespace {

std::string new_session_code() {
    std::uint32_t n = 0;
    common::random_bytes(&n, sizeof n);
    return fmt::format("{:06}", n % 1000000);
}

// Session ids carry their code ("<code>.<random>"), so that a restarted relay can take a
// session back under the code the PC shows.
std::optional<std::string> code_of_session_id(std::string_view id) {
    const auto dot = id.find('.');
    if (dot != 6 || id.size() < 8) return std::nullopt;
    const std::string_view code = id.substr(0, 6);
    if (code.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (id.substr(7).find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
    return std::string(code);
}

// The device ID of a register that names a valid one; empty otherwise.
std::string device_of(const tunnel::control::Register& reg) {
    return reg.device_id && valid_device_id(*reg.device_id) ? *reg.device_id : std::string();
}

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
        with_session(id, [&](Session& s) { decide(s, *decision); });
    } else if (std::holds_alternative<control::DisconnectViewers>(msg)) {
        with_session(id, [&](Session& s) { disconnect_supporters(s); });
    } else if (std::holds_alternative<control::CloseSession>(msg)) {
        with_session(id, [&](Session& s) {
            s.record.closed = true;
            disconnect_supporters(s);
            left_by_pc(s);
        });
    }
}

// Every supporter's connection closed and every admission withdrawn. Under the mutex,
// on the relay's thread.
void Relay::Impl::disconnect_supporters(Session& s) {
    for (auto& [_, close] : s.supporters) close();
    s.supporters.clear();
    end_streams(s);
    s.admitted.clear();
    s.record.admitted = 0;
    s.record.requests.clear();
    s.askers.clear();
}

// Ends the supporters' side of every stream of the session, as a 0x14 from the PC would,
// without a word to the PC. Under the mutex.
void Relay::Impl::end_streams(Session& s) {
    for (auto& [_, entry] : s.streams) end_entry(*entry, "the relay ended the stream");
    s.streams.clear();
}

void Relay::Impl::end_entry(StreamEntry& entry, std::string text) {
    entry.silent = true;
    tunnel::TunnelFrame error{tunnel::TunnelFrameKind::StreamError, 0, tunnel::SharedBytes(std::move(text))};
    if (!entry.frames || entry.frames.try_send(std::move(error)) != async::TrySend::sent) {
        if (entry.abort) entry.abort();
    }
    entry.frames = {};
}

async::Sender<tunnel::TunnelFrame> Relay::Impl::stream_sender(std::uint64_t id, std::uint32_t stream_id) {
    std::lock_guard lock(mutex);
    auto conn = connections.find(id);
    if (conn == connections.end()) return {};
    auto it = sessions.find(conn->second->session_id);
    if (it == sessions.end() || it->second.record.connection != id) return {};
    auto entry = it->second.streams.find(stream_id);
    if (entry == it->second.streams.end()) return {};
    return entry->second->frames;
}

// The session a register asks back, when its id and token match (or, unknown to a
// restarted relay, when its id is well-formed and its code free: in use by no session and
// kept for no other device). Under the mutex.
Session* Relay::Impl::reattachable(const tunnel::control::Register& reg, Registration& out) {
    if (!reg.reconnect_session_id || !reg.reconnect_token) return nullptr;
    auto it = sessions.find(*reg.reconnect_session_id);
    if (it != sessions.end()) {
        Session& s = it->second;
        return !s.record.closed && s.record.reconnect_token == *reg.reconnect_token ? &s : nullptr;
    }
    if (!options.adopt_unknown_sessions || reg.reconnect_token->empty()) return nullptr;
    auto code = code_of_session_id(*reg.reconnect_session_id);
    const std::string device = device_of(reg);
    if (!code || code_in_use(*code) || device_codes.held_by_other(*code, device)) return nullptr;
    Session& s = new_session(*reg.reconnect_session_id, *code, *reg.reconnect_token, device);
    if (!device.empty()) out.book_changed = device_codes.remember(device, *code);
    return &s;
}

bool Relay::Impl::code_in_use(const std::string& code) const {
    for (const auto& [_, s] : sessions)
        if (!s.record.closed && s.record.session_code == code) return true;
    return false;
}

void Relay::Impl::left_by_pc(Session& s) { s.left = ++sessions_left; }

void Relay::Impl::forget_idle_sessions() {
    auto served = [&](const Session& s) {
        if (s.record.closed || s.record.connection == 0) return false;
        auto conn = connections.find(s.record.connection);
        return conn != connections.end() && conn->second->session_id == s.record.session_id;
    };
    std::vector<std::pair<std::uint64_t, std::string>> idle;  // by the order in which they were left
    for (const auto& [id, s] : sessions)
        if (!served(s)) idle.emplace_back(s.left, id);
    if (idle.size() <= options.idle_sessions_kept) return;
    const auto excess = static_cast<std::ptrdiff_t>(idle.size() - options.idle_sessions_kept);
    std::nth_element(idle.begin(), idle.begin() + excess - 1, idle.end());
    for (auto it = idle.begin(); it != idle.begin() + excess; ++it) {
        Session& s = sessions.at(it->second);
        disconnect_supporters(s);
        sessions.erase(it->second);
    }
}

Session& Relay::Impl::new_session(const std::string& id, const std::string& code, const std::string& token,
                                  const std::string& device) {
    Session& s = sessions[id];
    s.first = ++sessions_made;
    s.record.session_id = id;
    s.record.session_code = code;
    s.record.reconnect_token = token;
    s.record.viewer_path = "/s/" + code + "/";
    s.record.device_id = device;
    return s;
}

// A device keeps its code: a fresh run of the device (a register without a session to
// return to) takes it back from a session of the same device that is still registered,
// which the relay then ends. A run that asked for a session the relay no longer has does not
// take it (two runs of one device would take it from each other in turn); it gets a code of
// its own for now, as does a device whose code another device's session holds.
Session& Relay::Impl::fresh_session(const tunnel::control::Register& reg, std::uint64_t id, Registration& out) {
    const std::string device = device_of(reg);
    std::string code;
    bool remember = !device.empty();
    if (const auto own = device.empty() ? std::nullopt : device_codes.code_of(device)) {
        Session* holder = session_by_code(*own);
        const bool same_device = holder && holder->record.device_id == device;
        if (!holder || (same_device && !reg.reconnect_session_id)) {
            if (holder) {
                if (holder->record.connection && holder->record.connection != id)
                    out.retired.push_back(holder->record.connection);
                holder->record.closed = true;
                disconnect_supporters(*holder);
                left_by_pc(*holder);
            }
            code = *own;
        } else if (same_device) {
            remember = false;
        }
    }
    while (code.empty() || code_in_use(code) || device_codes.held_by_other(code, device)) code = new_session_code();
    if (remember) out.book_changed = device_codes.remember(device, code);
    return new_session(code + "." + common::random_hex(8), code, common::random_hex(16), device);
}

asio::awaitable<void> Relay::Impl::answer_register(std::uint64_t id, tunnel::control::Register reg) {
    RegistrationAnswer answer;
    {
        std::lock_guard lock(mutex);
        if (!next_answers.empty()) {
            answer = std::move(next_answers.front());
            next_answers.pop_front();
        } else {
            answer = standing_answer;
        }
    }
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
    tunnel::control::Registered registered;
    std::uint64_t replaced = 0;
    Registration done;
    std::string book;  // the device codes to save, when they changed
    {
        std::lock_guard lock(mutex);
        auto conn = connections.find(id);
        if (conn == connections.end()) co_return;
        Session* session = reattachable(reg, done);
        registered.reattached = session != nullptr;
        if (!session) session = &fresh_session(reg, id, done);
        if (done.book_changed && codes_file) book = device_codes.to_json();
        SessionRecord& r = session->record;
        if (r.connection != id) {
            replaced = r.connection;
            end_streams(*session);  // they were the older connection's
        }
        // A connection serves one session: the one it served before has no PC now.
        if (auto before = sessions.find(conn->second->session_id);
            before != sessions.end() && &before->second != session && before->second.record.connection == id) {
            before->second.record.connection = 0;
            end_streams(before->second);
            left_by_pc(before->second);
        }
        r.connection = id;
        r.auto_accept = reg.auto_accept;
        ++r.registrations;
        conn->second->session_id = r.session_id;
        registered.session_id = r.session_id;
        registered.session_code = r.session_code;
        registered.reconnect_token = r.reconnect_token;
        registered.viewer_path = r.viewer_path;
        registered.ttl_secs = options.ttl_secs;
        forget_idle_sessions();
    }
    if (replaced) {
        event(replaced, "replaced by connection " + std::to_string(id));
        queue(replaced, Outgoing{Outgoing::Kind::close, "replaced by a newer connection", 1000});
    }
    for (const auto older : done.retired) {
        event(older, "its session ended: connection " + std::to_string(id) + " registered the same device afresh");
        queue(older, Outgoing{Outgoing::Kind::close, "replaced by a newer registration of this device", 1000});
    }
    if (!book.empty()) {
        const std::string failed = save_device_codes(*codes_file, book);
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
