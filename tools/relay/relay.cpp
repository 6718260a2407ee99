#include "relay.h"

#include "supporter_http.h"

#include "async/channel.h"
#include "async/watch.h"
#include "common/random.h"
#include "common/text.h"
#include "tunnel/control_json.h"
#include "tunnel/message_buffer.h"
#include "tunnel/streams.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <type_traits>

namespace nimbra::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
const auto as_tuple = asio::as_tuple(use_awaitable);

struct Outgoing {
    enum class Kind { binary, text, raw, close } kind = Kind::binary;
    std::string bytes;  // the message, the raw bytes, or the close reason
    std::uint16_t code = 0;
};

// What the hooks reach of one upgraded connection; every field under the relay's mutex.
struct Connection {
    async::Sender<Outgoing> out;
    async::WatchSender<bool> reading;  // true: the read loop reads
    std::function<void()> drop;        // closes the socket; called on the relay's thread only
    bool dropped = false;
    std::string session_id;  // once registered
};

// One supporter stream as the tunnel's read loop reaches it; every field under the mutex.
struct StreamEntry {
    async::Sender<tunnel::TunnelFrame> frames;  // to the stream's task; reset to end its wait
    std::function<void()> abort;                // closes the browser's connection (relay thread)
    bool silent = false;                        // the PC is no longer told how it ends
};

struct Session {
    SessionRecord record;
    std::uint64_t first = 0;  // order of first registration
    std::uint32_t last_stream = 0;
    std::optional<std::uint32_t> reuse_next;
    std::map<std::uint32_t, std::shared_ptr<StreamEntry>> streams;
    std::set<std::string> admitted;  // admission cookies
    std::vector<std::string> request_cookies;  // beside `record.requests`
    std::map<std::uint64_t, std::function<void()>> supporters;  // closers of their connections
};

enum class Admission { admitted, waiting, declined, not_admitted, unknown, no_pc };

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

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The upgrade is for us when the path (without the query) ends in "/tunnel".
bool is_tunnel_target(std::string_view target) {
    return target.substr(0, target.find('?')).ends_with("/tunnel");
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

// The update API's view of one connection's stream.
template <class Stream>
class StreamExchange final : public HttpExchange {
public:
    explicit StreamExchange(Stream& stream) : stream_(stream) {}
    asio::awaitable<bool> write(std::string bytes) override {
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), as_tuple);
        co_return !ec;
    }
    asio::awaitable<void> hold() override {
        char sink[1024];
        for (;;) {
            auto [ec, n] = co_await stream_.async_read_some(asio::buffer(sink), as_tuple);
            if (ec) co_return;
        }
    }

private:
    Stream& stream_;
};

struct Relay::Impl {
    asio::io_context io;  // first member, so the last to go: the tasks on it end first
    RelayOptions options;
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::atomic<bool> answer{true};

    mutable std::mutex mutex;  // over the records, the connections and `print`
    std::function<void(const std::string&)> print;
    mutable std::condition_variable changed;
    std::vector<ConnectionRecord> records;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
    std::map<std::string, Session> sessions;  // by session id
    std::uint64_t sessions_made = 0;
    std::deque<RegistrationAnswer> next_answers;
    RegistrationAnswer standing_answer;
    std::function<void(const std::string&)> print_control;
    std::atomic<bool> ignore_consent_{false};
    std::uint64_t supporters_made = 0;  // relay thread only
    std::thread thread;
    std::unique_ptr<UpdateApi> update_api;

    void event(std::uint64_t id, const std::string& text) {
        std::function<void(const std::string&)> to;
        {
            std::lock_guard lock(mutex);
            to = print;
        }
        if (to) to(fmt::format("connection {}: {}", id, text));
    }

    template <class F>
    void update(std::uint64_t id, F&& change) {
        {
            std::lock_guard lock(mutex);
            change(records.at(id - 1));
        }
        changed.notify_all();
    }

    std::shared_ptr<Connection> find(std::uint64_t id) const {
        std::lock_guard lock(mutex);
        auto it = connections.find(id);
        return it == connections.end() ? nullptr : it->second;
    }

    bool queue(std::uint64_t id, Outgoing item) {
        async::Sender<Outgoing> out;
        {
            std::lock_guard lock(mutex);
            auto it = connections.find(id);
            if (it == connections.end()) return false;
            out = it->second->out;
        }
        return out.try_send(std::move(item)) == async::TrySend::sent;
    }

    bool set_reading(std::uint64_t id, bool read) {
        std::lock_guard lock(mutex);
        auto it = connections.find(id);
        if (it == connections.end() || !it->second->reading) return false;
        it->second->reading.send_replace(read);
        return true;
    }

    // The end of an upgraded connection: the hooks no longer reach it, its write loop
    // ends, and its socket is closed so that a write in progress fails.
    void finish(std::uint64_t id, std::string why) {
        std::shared_ptr<Connection> conn;
        {
            std::lock_guard lock(mutex);
            auto it = connections.find(id);
            if (it != connections.end()) {
                conn = it->second;
                connections.erase(it);
                if (conn->dropped) why = "dropped by the relay";
            }
        }
        std::function<void()> drop;
        if (conn) {
            std::lock_guard lock(mutex);
            drop = std::exchange(conn->drop, nullptr);
            conn->out = {};
            conn->reading = {};
        }
        if (drop) drop();
        std::string session_id;
        if (conn) {
            std::lock_guard lock(mutex);
            session_id = conn->session_id;
            auto it = sessions.find(conn->session_id);
            if (it != sessions.end() && it->second.record.connection == id) {
                it->second.record.connection = 0;
                end_streams(it->second);
            }
        }
        event(id, "ended: " + why);
        update(id, [&](ConnectionRecord& r) {
            r.open = false;
            r.end = why;
        });
        if (conn) ended_line(id, session_id, why);
    }

    // "connection N: tunnel_ended {"session_id":…,"why":…}" beside the control lines, so
    // that a reader of those lines sees when a PC's tunnel is gone (the id empty when the
    // connection never registered).
    void ended_line(std::uint64_t id, const std::string& session_id, const std::string& why) {
        std::function<void(const std::string&)> to;
        {
            std::lock_guard lock(mutex);
            to = print_control;
        }
        if (!to) return;
        std::string payload;
        common::json::Writer w(payload);
        w.begin_object().member("session_id", session_id).member("why", why).end_object();
        to(fmt::format("connection {}: tunnel_ended {}", id, payload));
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) continue;
            if (options.tcp_nodelay) {
                boost::system::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
            }
            if (tls) {
                using Ws = websocket::stream<ssl::stream<tcp::socket>>;
                asio::co_spawn(io, serve(std::make_unique<Ws>(std::move(socket), *tls)), asio::detached);
            } else {
                using Ws = websocket::stream<tcp::socket>;
                asio::co_spawn(io, serve(std::make_unique<Ws>(std::move(socket))), asio::detached);
            }
        }
    }

    // A record for a connection that is neither a supporter's nor served by the route hook.
    std::uint64_t new_record(std::string target) {
        std::uint64_t id;
        {
            std::lock_guard lock(mutex);
            records.push_back(ConnectionRecord{});
            id = records.size();
            records.back().id = id;
            records.back().target = std::move(target);
        }
        changed.notify_all();
        return id;
    }

    // A parser for a request's head. A supporter's upload may be of any size: the limit
    // that Beast checks against Content-Length while reading the head is lifted.
    static std::unique_ptr<http::request_parser<http::empty_body>> new_header_parser() {
        auto parser = std::make_unique<http::request_parser<http::empty_body>>();
        parser->body_limit(boost::none);
        return parser;
    }

    template <class Ws>
    asio::awaitable<void> serve(std::unique_ptr<Ws> ws) {
        auto& socket = beast::get_lowest_layer(*ws);
        if constexpr (!std::is_same_v<std::decay_t<decltype(ws->next_layer())>, tcp::socket>) {
            auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, as_tuple);
            if (ec) {
                unanswered(new_record({}), "TLS handshake failed: " + ec.message());
                co_return;
            }
        }
        beast::flat_buffer buffer;
        auto header = new_header_parser();
        {
            auto [ec, n] = co_await http::async_read_header(ws->next_layer(), buffer, *header, as_tuple);
            if (ec) {
                unanswered(new_record({}), "no upgrade request: " + ec.message());
                co_return;
            }
        }
        const std::string target(header->get().target());
        if (parse_supporter_target(target)) {
            auto serve_supporter_task = serve_supporter(*ws, buffer, std::move(header));
            co_await std::move(serve_supporter_task);
            co_return;
        }
        const bool tunnel_upgrade = websocket::is_upgrade(header->get()) && is_tunnel_target(target);
        const unsigned version = header->get().version();
        // The update API: plain requests for its paths, answered by streaming (its hooks send
        // slowly, stall or end early). Its connections are recorded, so that a test sees when
        // a client lets one go.
        if (!tunnel_upgrade && update_api->handles(target)) {
            const std::uint64_t id = new_record(target);
            http::request_parser<http::string_body> whole(std::move(*header));
            whole.body_limit(max_message_size);
            auto [ec, n] = co_await http::async_read(ws->next_layer(), buffer, whole, as_tuple);
            if (ec) {
                unanswered(id, "no request: " + ec.message());
                co_return;
            }
            StreamExchange<std::decay_t<decltype(ws->next_layer())>> exchange(ws->next_layer());
            co_await update_api->serve(whole.get(), exchange);
            beast::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            unanswered(id, "answered " + target + " from the update API");
            co_return;
        }
        if (!tunnel_upgrade && options.route) {
            http::request_parser<http::string_body> whole(std::move(*header));
            whole.body_limit(max_message_size);
            auto [ec, n] = co_await http::async_read(ws->next_layer(), buffer, whole, as_tuple);
            if (ec) co_return;
            auto answer = options.route(whole.get());
            if (answer) {
                answer->keep_alive(false);
                auto [wec, wn] = co_await http::async_write(ws->next_layer(), *answer, as_tuple);
                (void)wec;
                beast::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                co_return;
            }
        }
        const std::uint64_t id = new_record(target);
        if (!answer) {
            // Hold the connection, reading and discarding, until the client goes.
            char sink[1024];
            for (;;) {
                auto [ec, n] = co_await ws->next_layer().async_read_some(asio::buffer(sink), as_tuple);
                if (ec) {
                    unanswered(id, "upgrade left unanswered; then " + ec.message());
                    co_return;
                }
            }
        }
        if (!tunnel_upgrade) {
            http::response<http::string_body> refusal{http::status::not_found, version};
            refusal.set(http::field::content_type, "text/plain");
            refusal.body() = "not found\n";
            refusal.keep_alive(false);
            refusal.prepare_payload();
            auto [ec, n] = co_await http::async_write(ws->next_layer(), refusal, as_tuple);
            (void)ec;
            beast::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            unanswered(id, "refused " + target + " with 404");
            co_return;
        }
        ws->read_message_max(max_message_size);
        ws->auto_fragment(false);
        // The hooks reach the connection before the client can see the upgrade answered,
        // so a test may act on it as soon as its own handshake is done.
        auto [out_tx, out_rx] = async::make_channel<Outgoing>(write_queue_capacity);
        auto [reading_tx, reading_rx] = async::make_watch<bool>(true);
        auto conn = std::make_shared<Connection>();
        conn->out = std::move(out_tx);
        conn->reading = std::move(reading_tx);
        conn->drop = [&socket] {
            beast::error_code ignored;
            socket.close(ignored);
        };
        {
            std::lock_guard lock(mutex);
            connections[id] = conn;
        }
        conn.reset();
        {
            auto [ec] = co_await ws->async_accept(header->get(), as_tuple);
            if (ec) {
                finish(id, "upgrade failed: " + ec.message());
                co_return;
            }
        }
        update(id, [](ConnectionRecord& r) { r.upgraded = true; });
        event(id, "upgraded on " + target);
        // Named first: GCC 12 mishandles arguments built inside a co_await expression.
        auto reading = read_loop(id, *ws, std::move(reading_rx));
        auto writing = write_loop(id, *ws, std::move(out_rx));
        co_await (std::move(reading) && std::move(writing));
    }

    void unanswered(std::uint64_t id, std::string why) {
        event(id, "ended: " + why);
        update(id, [&](ConnectionRecord& r) {
            r.open = false;
            r.end = std::move(why);
        });
    }

    template <class Ws>
    asio::awaitable<void> read_loop(std::uint64_t id, Ws& ws, async::WatchReceiver<bool> reading) {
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
                control_line(id, m.frame->payload.text(), control);
            }
            if (control) apply(id, *control);  // before the record shows, so a test sees its effect
            std::optional<tunnel::TunnelFrame> stream_frame;
            if (m.frame && m.frame->stream_id != 0 && m.frame->kind != tunnel::TunnelFrameKind::Control)
                stream_frame = m.frame;
            update(id, [&](ConnectionRecord& r) {
                if (control) r.control.push_back(*control);
                if (keep) r.received.push_back(std::move(m));
            });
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

    void control_line(std::uint64_t id, std::string_view payload, const std::optional<tunnel::ControlMsg>& msg) {
        std::function<void(const std::string&)> to;
        {
            std::lock_guard lock(mutex);
            to = print_control;
        }
        if (!to) return;
        const std::string_view tag = msg ? tunnel::control_tag_words[msg->index()] : std::string_view("unreadable");
        to(fmt::format("connection {}: {} {}", id, tag, payload));
    }

    bool queue_control(std::uint64_t id, const tunnel::ControlMsg& msg, std::uint32_t stream_id = 0) {
        auto frame = tunnel::control_frame(msg);
        if (!frame) return false;
        frame->stream_id = stream_id;
        return queue(id, Outgoing{Outgoing::Kind::binary, tunnel::encode_frame(*frame)});
    }

    // What a client's control message changes at once (`register` is answered apart).
    void apply(std::uint64_t id, const tunnel::ControlMsg& msg) {
        namespace control = tunnel::control;
        if (std::holds_alternative<control::Heartbeat>(msg)) {
            queue_control(id, control::HeartbeatAck{now_ms()});
        } else if (const auto* update = std::get_if<control::UpdateAutoAccept>(&msg)) {
            with_session(id, [&](Session& s) { s.record.auto_accept = update->auto_accept; });
        } else if (const auto* decision = std::get_if<control::SessionDecision>(&msg)) {
            with_session(id, [&](Session& s) {
                for (std::size_t i = 0; i < s.record.requests.size(); ++i) {
                    if (s.record.requests[i].request_id != decision->request_id) continue;
                    s.record.requests[i].accepted = decision->accepted;
                    if (decision->accepted) s.admitted.insert(s.request_cookies[i]);
                }
                s.record.admitted = s.admitted.size();
            });
        } else if (std::holds_alternative<control::DisconnectViewers>(msg)) {
            with_session(id, [&](Session& s) { disconnect_supporters(s); });
        } else if (std::holds_alternative<control::CloseSession>(msg)) {
            with_session(id, [&](Session& s) {
                s.record.closed = true;
                disconnect_supporters(s);
            });
        }
    }

    // Every supporter's connection closed and every admission withdrawn. Under the mutex,
    // on the relay's thread.
    void disconnect_supporters(Session& s) {
        for (auto& [_, close] : s.supporters) close();
        s.supporters.clear();
        end_streams(s);
        s.admitted.clear();
        s.record.admitted = 0;
        s.record.requests.clear();
        s.request_cookies.clear();
    }

    // Ends the supporters' side of every stream of the session, as a 0x14 from the PC would,
    // without a word to the PC. Under the mutex.
    void end_streams(Session& s) {
        for (auto& [_, entry] : s.streams) end_entry(*entry, "the relay ended the stream");
        s.streams.clear();
    }

    static void end_entry(StreamEntry& entry, std::string text) {
        entry.silent = true;
        tunnel::TunnelFrame error{tunnel::TunnelFrameKind::StreamError, 0, tunnel::SharedBytes(std::move(text))};
        if (!entry.frames || entry.frames.try_send(std::move(error)) != async::TrySend::sent) {
            if (entry.abort) entry.abort();
        }
        entry.frames = {};
    }

    async::Sender<tunnel::TunnelFrame> stream_sender(std::uint64_t id, std::uint32_t stream_id) {
        std::lock_guard lock(mutex);
        auto conn = connections.find(id);
        if (conn == connections.end()) return {};
        auto it = sessions.find(conn->second->session_id);
        if (it == sessions.end() || it->second.record.connection != id) return {};
        auto entry = it->second.streams.find(stream_id);
        if (entry == it->second.streams.end()) return {};
        return entry->second->frames;
    }

    // `change` on the session that connection `id` serves, if it still does.
    template <class F>
    void with_session(std::uint64_t id, F&& change) {
        std::lock_guard lock(mutex);
        auto conn = connections.find(id);
        if (conn == connections.end()) return;
        auto it = sessions.find(conn->second->session_id);
        if (it != sessions.end() && it->second.record.connection == id && !it->second.record.closed) change(it->second);
    }

    // The session a register asks back, when its id and token match (or, unknown to a
    // restarted relay, when its id is well-formed and its code free). Under the mutex.
    Session* reattachable(const tunnel::control::Register& reg) {
        if (!reg.reconnect_session_id || !reg.reconnect_token) return nullptr;
        auto it = sessions.find(*reg.reconnect_session_id);
        if (it != sessions.end()) {
            Session& s = it->second;
            return !s.record.closed && s.record.reconnect_token == *reg.reconnect_token ? &s : nullptr;
        }
        if (!options.adopt_unknown_sessions || reg.reconnect_token->empty()) return nullptr;
        auto code = code_of_session_id(*reg.reconnect_session_id);
        if (!code || code_in_use(*code)) return nullptr;
        Session& s = sessions[*reg.reconnect_session_id];
        s.first = ++sessions_made;
        s.record.session_id = *reg.reconnect_session_id;
        s.record.session_code = *code;
        s.record.reconnect_token = *reg.reconnect_token;
        s.record.viewer_path = "/s/" + *code + "/";
        return &s;
    }

    bool code_in_use(const std::string& code) const {
        for (const auto& [_, s] : sessions)
            if (!s.record.closed && s.record.session_code == code) return true;
        return false;
    }

    Session& fresh_session() {
        std::string code;
        do code = new_session_code();
        while (code_in_use(code));
        const std::string id = code + "." + common::random_hex(8);
        Session& s = sessions[id];
        s.first = ++sessions_made;
        s.record.session_id = id;
        s.record.session_code = code;
        s.record.reconnect_token = common::random_hex(16);
        s.record.viewer_path = "/s/" + code + "/";
        return s;
    }

    asio::awaitable<void> answer_register(std::uint64_t id, tunnel::control::Register reg) {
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
        {
            std::lock_guard lock(mutex);
            auto conn = connections.find(id);
            if (conn == connections.end()) co_return;
            Session* session = reattachable(reg);
            registered.reattached = session != nullptr;
            if (!session) session = &fresh_session();
            SessionRecord& r = session->record;
            if (r.connection != id) {
                replaced = r.connection;
                end_streams(*session);  // they were the older connection's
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
        }
        if (replaced) {
            event(replaced, "replaced by connection " + std::to_string(id));
            queue(replaced, Outgoing{Outgoing::Kind::close, "replaced by a newer connection", 1000});
        }
        if (queue_control(id, registered, answer.stream_id))
            update(id, [&](ConnectionRecord& r) { r.registered = registered; });
    }

    // ---- Supporters ----

    Session* session_by_code(const std::string& code) {  // under the mutex
        for (auto& [_, s] : sessions)
            if (!s.record.closed && s.record.session_code == code) return &s;
        return nullptr;
    }

    struct Verdict {
        Admission admission = Admission::unknown;
        std::string set_cookie;                                // a new admission cookie
        std::optional<tunnel::control::SessionRequest> ask;  // to send to the PC
        std::uint64_t connection = 0;
    };

    // Whether the browser gets in; a browser with no request yet asks the user at the PC
    // (a WebSocket never asks: its page did). Under the mutex.
    Verdict admission(Session& s, const std::string& cookie, std::string_view target, bool websocket) {
        Verdict v;
        v.connection = s.record.connection;
        if (v.connection == 0) {
            v.admission = Admission::no_pc;
            return v;
        }
        if (ignore_consent_ || s.record.auto_accept || (!cookie.empty() && s.admitted.contains(cookie))) {
            v.admission = Admission::admitted;
            return v;
        }
        if (websocket) {
            v.admission = Admission::not_admitted;
            return v;
        }
        for (std::size_t i = 0; i < s.request_cookies.size() && !cookie.empty(); ++i) {
            if (s.request_cookies[i] != cookie) continue;
            const auto& decided = s.record.requests[i].accepted;
            v.admission = !decided ? Admission::waiting : Admission::declined;
            return v;
        }
        SupporterRequest request;
        request.request_id = common::random_hex(8);
        request.supporter_name = query_value(target, "name").value_or("");
        if (request.supporter_name.empty()) request.supporter_name = "Supporter";
        request.supporter_email = query_value(target, "email").value_or("");
        v.ask = tunnel::control::SessionRequest{request.request_id, request.supporter_name, request.supporter_email};
        v.set_cookie = common::random_hex(16);
        s.record.requests.push_back(std::move(request));
        s.request_cookies.push_back(v.set_cookie);
        v.admission = Admission::waiting;
        return v;
    }

    static HttpResponse page_for(const Verdict& v, const SupporterTarget& where, bool keep_alive) {
        switch (v.admission) {
        case Admission::no_pc:
            return relay_page(http::status::service_unavailable, "Not connected",
                              "The PC of this support session is not connected right now; this page tries again.",
                              keep_alive, true);
        case Admission::waiting: {
            auto page = relay_page(http::status::ok, "Waiting for the user",
                                   "Waiting for the user at the PC to accept the connection.", keep_alive, true);
            if (!v.set_cookie.empty())
                page.set(http::field::set_cookie, fmt::format("{}={}; Path=/s/{}/; HttpOnly; SameSite=Lax",
                                                              admission_cookie, v.set_cookie, where.code));
            return page;
        }
        case Admission::declined:
            return relay_page(http::status::forbidden, "Declined", "The user at the PC declined the connection.",
                              keep_alive);
        case Admission::not_admitted:
            return relay_page(http::status::forbidden, "Not admitted",
                              "The user at the PC has not admitted this browser.", keep_alive);
        case Admission::unknown:
        case Admission::admitted:
            break;
        }
        return relay_page(http::status::not_found, "Unknown session", "There is no support session with this code.",
                          keep_alive);
    }

    template <class Ws>
    asio::awaitable<void> serve_supporter(Ws& ws, beast::flat_buffer& buffer,
                                          std::unique_ptr<http::request_parser<http::empty_body>> header) {
        auto& socket = beast::get_lowest_layer(ws);
        constexpr bool plain = std::is_same_v<std::decay_t<decltype(ws.next_layer())>, tcp::socket>;
        std::string session_id;
        const std::uint64_t closer = ++supporters_made;
        for (;;) {
            const auto& request = header->get();
            const std::string target(request.target());
            const auto where = parse_supporter_target(target);
            const bool upgrade = websocket::is_upgrade(request);
            // A request whose body the relay does not forward ends the connection after the answer.
            const bool keep_alive = plain && request.keep_alive() && header->is_done() && !upgrade;
            Verdict verdict;
            std::optional<HttpResponse> page;
            if (!where) {
                page = relay_page(http::status::not_found, "Not found", "Not found.", keep_alive);
            } else if (where->needs_slash) {
                page = relay_page(http::status::permanent_redirect, "Moved", "See the session's page.", keep_alive);
                page->set(http::field::location, "/s/" + where->code + where->path_and_query);
            } else {
                std::lock_guard lock(mutex);
                Session* s = session_by_code(where->code);
                if (s) {
                    if (session_id.empty()) {
                        session_id = s->record.session_id;
                        s->supporters[closer] = [&socket] {
                            beast::error_code ignored;
                            socket.close(ignored);
                        };
                    }
                    verdict = admission(*s, admission_cookie_of(request), target, upgrade);
                }
            }
            if (verdict.ask) queue_control(verdict.connection, *verdict.ask);
            if (verdict.admission == Admission::admitted && upgrade) {
                auto forward_ws_task = forward_ws(ws, std::move(header), *where, session_id);
                co_await std::move(forward_ws_task);
                break;
            }
            if (verdict.admission == Admission::admitted) {
                auto forward_http_task = forward_http(ws.next_layer(), buffer, std::move(header), *where, session_id);
                auto kept = co_await std::move(forward_http_task);
                if (!kept || !plain) break;
            } else {
                if (!page) page = page_for(verdict, *where, keep_alive);
                auto [ec, n] = co_await http::async_write(ws.next_layer(), *page, as_tuple);
                if (ec || !keep_alive) break;
            }
            header = new_header_parser();
            auto [ec, n] = co_await http::async_read_header(ws.next_layer(), buffer, *header, as_tuple);
            if (ec) break;
        }
        {
            std::lock_guard lock(mutex);
            auto it = sessions.find(session_id);
            if (it != sessions.end()) it->second.supporters.erase(closer);
        }
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    struct OpenStream {
        std::uint32_t id = 0;
        std::uint64_t connection = 0;
        std::shared_ptr<StreamEntry> entry;
        std::string session_id;
    };

    // A new stream of the session with its entry in the table; nothing when the PC is not
    // connected.
    std::optional<OpenStream> open_stream(const std::string& session_id, async::Sender<tunnel::TunnelFrame> frames,
                                          std::function<void()> abort) {
        std::lock_guard lock(mutex);
        auto it = sessions.find(session_id);
        if (it == sessions.end() || it->second.record.closed || it->second.record.connection == 0) return std::nullopt;
        Session& s = it->second;
        std::uint32_t id;
        if (s.reuse_next) {
            id = *std::exchange(s.reuse_next, std::nullopt);
            auto older = s.streams.find(id);
            if (older != s.streams.end()) {
                // Forgotten: it must not end the newer stream at the PC.
                older->second->silent = true;
                older->second->frames = {};
                if (older->second->abort) older->second->abort();
            }
        } else {
            do {
                if (++s.last_stream == 0) s.last_stream = 1;
            } while (s.streams.contains(s.last_stream));
            id = s.last_stream;
        }
        auto entry = std::make_shared<StreamEntry>();
        entry->frames = std::move(frames);
        entry->abort = std::move(abort);
        s.streams[id] = entry;
        ++s.record.streams_opened;
        return OpenStream{id, s.record.connection, std::move(entry), session_id};
    }

    // The stream's entry goes (unless a newer stream took its id) and its task's wait ends.
    void close_stream(const OpenStream& o) {
        std::lock_guard lock(mutex);
        o.entry->frames = {};
        auto it = sessions.find(o.session_id);
        if (it == sessions.end()) return;
        auto e = it->second.streams.find(o.id);
        if (e != it->second.streams.end() && e->second == o.entry) it->second.streams.erase(e);
    }

    bool silent(const OpenStream& o) {
        std::lock_guard lock(mutex);
        return o.entry->silent;
    }

    // To the PC's connection, waiting for room: a long tunnel queue holds the supporter back.
    asio::awaitable<bool> to_pc(std::uint64_t connection, tunnel::TunnelFrame frame) {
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

    // Tells the PC that the supporter's side of a stream is gone, unless the relay itself ended it.
    asio::awaitable<void> tell_pc(const OpenStream& o, tunnel::TunnelFrame frame) {
        if (silent(o)) co_return;
        auto to_pc_task = to_pc(o.connection, std::move(frame));
        auto sent = co_await std::move(to_pc_task);
        (void)sent;
    }

    struct Exchange {
        bool upload_done = false;    // the whole request body went to the PC
        bool response_done = false;  // nothing more goes to the browser
        bool complete = false;       // the browser got a whole answer
        bool left = false;           // the browser went away
    };

    template <class Stream>
    asio::awaitable<bool> forward_http(Stream& stream, beast::flat_buffer& buffer,
                                       std::unique_ptr<http::request_parser<http::empty_body>> header,
                                       SupporterTarget where, std::string session_id) {
        auto& socket = beast::get_lowest_layer(stream);
        const auto& request = header->get();
        const bool head_method = request.method() == http::verb::head;
        const bool keep_alive = request.keep_alive();
        tunnel::HttpRequestHead head;
        head.method = std::string(request.method_string());
        head.path_and_query = where.path_and_query;
        // Bytes that are not UTF-8 cannot travel in the JSON head: they become U+FFFD, which
        // the PC's header rules then drop like any other value outside ASCII.
        for (const auto& field : request)
            head.headers.emplace_back(common::decode_utf8_lossy(field.name_string()),
                                      common::decode_utf8_lossy(field.value()));

        auto [frames_tx, frames_rx] = async::make_channel<tunnel::TunnelFrame>(stream_queue_capacity);
        auto opened = open_stream(session_id, std::move(frames_tx), [&socket] {
            beast::error_code ignored;
            socket.close(ignored);
        });
        if (!opened) {
            auto page = relay_page(http::status::service_unavailable, "Not connected",
                                   "The PC of this support session is not connected right now.", false);
            auto [ec, n] = co_await http::async_write(stream, page, as_tuple);
            (void)ec;  // the connection ends either way
            co_return false;
        }
        auto frame = tunnel::json_frame(tunnel::TunnelFrameKind::HttpRequest, opened->id, head);
        if (!frame) {  // a target that is not UTF-8
            close_stream(*opened);
            auto page = relay_page(http::status::bad_request, "Bad request", "The address is not valid UTF-8.", false);
            auto [ec, n] = co_await http::async_write(stream, page, as_tuple);
            (void)ec;  // the connection ends either way
            co_return false;
        }
        tunnel::TunnelFrame opening = std::move(frame).value();
        auto to_pc_task = to_pc(opened->connection, std::move(opening));
        const bool sent = co_await std::move(to_pc_task);
        if (!sent) {  // the PC's connection is gone
            close_stream(*opened);
            auto page = relay_page(http::status::bad_gateway, "Bad gateway", "The PC is not connected.", false);
            auto [ec, n] = co_await http::async_write(stream, page, as_tuple);
            (void)ec;  // the connection ends either way
            co_return false;
        }
        Exchange x;
        auto up = upload(stream, buffer, std::move(header), *opened, x);
        auto down = download(stream, frames_rx, x, head_method, keep_alive);
        co_await (std::move(up) && std::move(down));
        close_stream(*opened);
        if (x.left) {
            tunnel::TunnelFrame gone{tunnel::TunnelFrameKind::StreamError, opened->id,
                                     tunnel::SharedBytes(std::string("the supporter left"))};
            auto tell_pc_task = tell_pc(*opened, std::move(gone));
            co_await std::move(tell_pc_task);
        }
        co_return x.complete && x.upload_done && !x.left && keep_alive;
    }

    template <class Stream>
    asio::awaitable<void> upload(Stream& stream, beast::flat_buffer& buffer,
                                 std::unique_ptr<http::request_parser<http::empty_body>> header, OpenStream o,
                                 Exchange& x) {
        bool whole = header->is_done();
        if (!whole) {
            http::request_parser<http::buffer_body> body(std::move(*header));
            body.body_limit(boost::none);
            std::vector<char> chunk(64 * 1024);
            while (!body.is_done()) {
                body.get().body().data = chunk.data();
                body.get().body().size = chunk.size();
                auto [ec, n] = co_await http::async_read(stream, buffer, body, as_tuple);
                if (ec == http::error::need_buffer) ec = {};
                if (ec) break;
                const std::size_t got = chunk.size() - body.get().body().size;
                if (got == 0) continue;
                tunnel::TunnelFrame piece{tunnel::TunnelFrameKind::HttpBody, o.id,
                                          tunnel::SharedBytes(std::string(chunk.data(), got))};
                auto to_pc_task = to_pc(o.connection, std::move(piece));
                auto sent = co_await std::move(to_pc_task);
                if (!sent) break;
            }
            whole = body.is_done();
        }
        if (whole && !x.response_done) {
            tunnel::TunnelFrame end{tunnel::TunnelFrameKind::HttpEnd, o.id, {}};
            auto to_pc_task = to_pc(o.connection, std::move(end));
            auto sent = co_await std::move(to_pc_task);
            (void)sent;
        }
        x.upload_done = whole;
        // Until the answer is complete, a browser that closes its side has left.
        while (whole && !x.response_done) {
            auto space = buffer.prepare(4096);
            auto [ec, n] = co_await stream.async_read_some(space, as_tuple);
            if (ec) break;
            buffer.commit(n);
        }
        if (!x.response_done) {
            x.left = true;
            std::lock_guard lock(mutex);
            o.entry->frames = {};  // the download's wait ends
        }
    }

    template <class Stream>
    asio::awaitable<void> download(Stream& stream, async::Receiver<tunnel::TunnelFrame>& frames, Exchange& x,
                                   bool head_method, bool keep_alive) {
        auto& socket = beast::get_lowest_layer(stream);
        http::response<http::buffer_body> res;
        http::response_serializer<http::buffer_body> serializer{res};
        bool head_written = false;
        std::optional<HttpResponse> failure;  // a 502 before the head
        for (;;) {
            auto frame = co_await frames.recv();
            if (!frame) {
                if (!x.left && !head_written)
                    failure = relay_page(http::status::bad_gateway, "Bad gateway", "The stream ended.", false);
                break;
            }
            using Kind = tunnel::TunnelFrameKind;
            if (frame->kind == Kind::StreamError) {
                if (!head_written)
                    failure = relay_page(http::status::bad_gateway, "Bad gateway",
                                         common::decode_utf8_lossy(frame->payload.text()), false);
                break;
            }
            if (frame->kind == Kind::HttpResponse && !head_written) {
                auto read = read_response_head(frame->payload.text());
                if (!read) {
                    failure = relay_page(http::status::bad_gateway, "Bad gateway", "The PC's answer is unreadable.", false);
                    break;
                }
                fill_response(res, *read, head_method, keep_alive);
                res.body().data = nullptr;
                res.body().more = true;
                auto [ec, n] = co_await http::async_write_header(stream, serializer, as_tuple);
                if (ec) {
                    x.left = true;
                    break;
                }
                head_written = true;
            } else if (frame->kind == Kind::HttpBody && head_written && !frame->payload.empty()) {
                res.body().data = const_cast<char*>(frame->payload.text().data());
                res.body().size = frame->payload.size();
                res.body().more = true;
                auto [ec, n] = co_await http::async_write(stream, serializer, as_tuple);
                if (ec && ec != http::error::need_buffer) {
                    x.left = true;
                    break;
                }
            } else if (frame->kind == Kind::HttpEnd) {
                if (!head_written) {
                    failure = relay_page(http::status::bad_gateway, "Bad gateway", "The PC gave no answer.", false);
                    break;
                }
                res.body().data = nullptr;
                res.body().size = 0;
                res.body().more = false;
                auto [ec, n] = co_await http::async_write(stream, serializer, as_tuple);
                if (ec && ec != http::error::need_buffer) x.left = true;
                x.complete = !x.left;
                break;
            }
        }
        if (failure) {
            auto [ec, n] = co_await http::async_write(stream, *failure, as_tuple);
            x.complete = !ec;
        }
        x.response_done = true;
        beast::error_code ignored;
        // The watch for a leaving browser ends; a connection in the middle of a request
        // body, or of an answer cut short, cannot carry another request.
        if (x.upload_done && x.complete && !failure && keep_alive)
            socket.cancel(ignored);
        else
            socket.close(ignored);
    }

    static void fill_response(http::response<http::buffer_body>& res, const tunnel::HttpResponseHead& head,
                              bool head_method, bool keep_alive) {
        res.version(11);
        res.result(head.status);
        std::optional<std::uint64_t> length;
        for (const auto& [name, value] : head.headers) {
            if (beast::iequals(name, "content-length")) {
                std::uint64_t n = 0;
                const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
                if (ec == std::errc() && end == value.data() + value.size()) length = n;
            }
            // Never a header line of the PC's making: CR, LF or NUL would split it.
            const bool breaks_line = (name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
            if (is_hop_by_hop(name) || breaks_line || name.empty()) continue;
            res.insert(name, value);
        }
        const bool bodyless = head_method || head.status / 100 == 1 || head.status == 204 || head.status == 304;
        if (length)
            res.content_length(*length);
        else if (!bodyless)
            res.chunked(true);
        res.keep_alive(keep_alive);
    }

    template <class Ws>
    asio::awaitable<void> forward_ws(Ws& ws, std::unique_ptr<http::request_parser<http::empty_body>> header,
                                     SupporterTarget where, std::string session_id) {
        auto& socket = beast::get_lowest_layer(ws);
        const auto& request = header->get();
        tunnel::WsOpenHead head;
        head.path_and_query = where.path_and_query;
        head.subprotocols = requested_subprotocols(request);
        auto [frames_tx, frames_rx] = async::make_channel<tunnel::TunnelFrame>(stream_queue_capacity);
        auto opened = open_stream(session_id, std::move(frames_tx), [&socket] {
            beast::error_code ignored;
            socket.close(ignored);
        });
        // The upgrade refused with a 502 page; the text is named before the co_await.
        auto refuse = [&](const std::string& text) -> asio::awaitable<void> {
            auto page = relay_page(http::status::bad_gateway, "Bad gateway", text, false);
            auto [ec, n] = co_await http::async_write(ws.next_layer(), page, as_tuple);
            (void)ec;  // the connection ends either way
        };
        if (!opened) {
            const std::string text = "The PC of this support session is not connected right now.";
            auto refuse_task = refuse(text);
            co_await std::move(refuse_task);
            co_return;
        }
        auto frame = tunnel::json_frame(tunnel::TunnelFrameKind::WsOpen, opened->id, head);
        bool sent = false;
        if (frame) {
            tunnel::TunnelFrame opening = std::move(frame).value();
            auto to_pc_task = to_pc(opened->connection, std::move(opening));
            sent = co_await std::move(to_pc_task);
        }
        // The browser's upgrade is answered only once the PC's side is open.
        std::optional<std::optional<std::string>> subprotocol;
        std::string failure = "The stream ended.";
        while (sent && !subprotocol) {
            auto got = co_await frames_rx.recv();
            if (!got) break;
            if (got->kind == tunnel::TunnelFrameKind::WsOpened) {
                auto read = read_ws_opened(got->payload.text());
                if (!read) {
                    failure = "The PC's answer is unreadable.";
                    break;
                }
                subprotocol = std::move(read->subprotocol);
            } else if (got->kind == tunnel::TunnelFrameKind::StreamError) {
                failure = common::decode_utf8_lossy(got->payload.text());
                break;
            } else if (got->kind == tunnel::TunnelFrameKind::WsClose) {
                break;
            }
        }
        if (!subprotocol) {
            close_stream(*opened);
            auto refuse_task = refuse(failure);
            co_await std::move(refuse_task);
            co_return;
        }
        ws.set_option(websocket::stream_base::decorator([chosen = *subprotocol](websocket::response_type& res) {
            if (chosen) res.set(http::field::sec_websocket_protocol, *chosen);
        }));
        ws.read_message_max(max_message_size);
        // Each message as one frame, written straight from the PC's frame: with fragments
        // of the default 4 KiB write buffer a 512 KiB message took 128 writes.
        ws.auto_fragment(false);
        auto [ec] = co_await ws.async_accept(request, as_tuple);
        if (ec) {
            close_stream(*opened);
            auto going_away = close_frame(opened->id, tunnel::WsClosePayload{1001, {}});
            auto tell_pc_task = tell_pc(*opened, std::move(going_away));
            co_await std::move(tell_pc_task);
            co_return;
        }
        count_viewers(session_id, +1);
        bool pc_closed = false;
        auto in = browser_to_pc(ws, *opened, pc_closed);
        auto out = pc_to_browser(ws, frames_rx, pc_closed);
        co_await (std::move(in) && std::move(out));
        close_stream(*opened);
        count_viewers(session_id, -1);
    }

    static tunnel::TunnelFrame close_frame(std::uint32_t id, std::optional<tunnel::WsClosePayload> close) {
        std::string payload;
        if (close) {
            common::json::Writer w(payload);
            tunnel::write_ws_close_payload(*close, w);
        }
        return {tunnel::TunnelFrameKind::WsClose, id, tunnel::SharedBytes(std::move(payload))};
    }

    template <class Ws>
    asio::awaitable<void> browser_to_pc(Ws& ws, OpenStream o, bool& pc_closed) {
        for (;;) {
            std::string message;
            const beast::error_code ec = co_await tunnel::read_message(ws, message);
            if (ec) {
                if (!pc_closed) {
                    std::optional<tunnel::WsClosePayload> close;
                    if (ec != websocket::error::closed)
                        close = tunnel::WsClosePayload{1001, {}};  // the browser left without a close
                    else if (ws.reason().code != websocket::close_code::none)
                        close = tunnel::WsClosePayload{static_cast<std::uint16_t>(ws.reason().code),
                                                       std::string(ws.reason().reason.c_str())};
                    auto closing = close_frame(o.id, close);
                    auto tell_pc_task = tell_pc(o, std::move(closing));
                    co_await std::move(tell_pc_task);
                }
                break;
            }
            const auto kind = ws.got_text() ? tunnel::TunnelFrameKind::WsText : tunnel::TunnelFrameKind::WsBinary;
            tunnel::TunnelFrame frame{kind, o.id, tunnel::SharedBytes(std::move(message))};
            auto to_pc_task = to_pc(o.connection, std::move(frame));
            auto sent = co_await std::move(to_pc_task);
            if (!sent) break;
        }
        std::lock_guard lock(mutex);
        o.entry->frames = {};  // the other direction's wait ends
    }

    template <class Ws>
    asio::awaitable<void> pc_to_browser(Ws& ws, async::Receiver<tunnel::TunnelFrame>& frames, bool& pc_closed) {
        auto& socket = beast::get_lowest_layer(ws);
        for (;;) {
            auto frame = co_await frames.recv();
            using Kind = tunnel::TunnelFrameKind;
            if (!frame || frame->kind == Kind::StreamError) break;
            if (frame->kind == Kind::WsText || frame->kind == Kind::WsBinary) {
                ws.text(frame->kind == Kind::WsText);
                auto [ec, n] = co_await ws.async_write(asio::buffer(frame->payload.text()), as_tuple);
                if (ec) break;
            } else if (frame->kind == Kind::WsClose) {
                pc_closed = true;
                websocket::close_reason reason;
                if (!frame->payload.empty()) {
                    auto read = tunnel::parse_tunnel_payload<tunnel::WsClosePayload>(*frame);
                    if (read && may_carry_close_code(read->code))
                        reason = websocket::close_reason(static_cast<websocket::close_code>(read->code), read->reason);
                }
                auto [ec] = co_await ws.async_close(reason, as_tuple);
                (void)ec;  // the connection ends either way
                co_return;  // the browser's answer ends the read side
            }
        }
        // The stream ended without a close: the browser's connection is dropped.
        pc_closed = true;
        beast::error_code ignored;
        socket.close(ignored);
    }

    void count_viewers(const std::string& session_id, int change) {
        std::uint64_t connection = 0, viewers = 0;
        {
            std::lock_guard lock(mutex);
            auto it = sessions.find(session_id);
            if (it == sessions.end()) return;
            auto& count = it->second.record.viewers;
            count = change > 0 ? count + 1 : (count > 0 ? count - 1 : 0);
            viewers = count;
            connection = it->second.record.connection;
        }
        if (connection) queue_control(connection, tunnel::control::ViewerCount{viewers});
    }

    template <class Ws>
    asio::awaitable<void> write_loop(std::uint64_t id, Ws& ws, async::Receiver<Outgoing> items) {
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
                    if (p.keep) update(id, [&](ConnectionRecord& r) { r.sent.push_back(std::move(p.record)); });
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
};

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

common::Result<std::unique_ptr<Relay>> Relay::start(RelayOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->update_api = std::make_unique<UpdateApi>(options.update_dir);
    impl->ignore_consent_ = options.ignore_consent;
    if (options.certificate_file || options.key_file) {
        if (!options.certificate_file || !options.key_file)
            return common::make_error("wss needs both a certificate and a key");
        impl->tls.emplace(ssl::context::tls_server);
        beast::error_code ec;
        impl->tls->use_certificate_chain_file(options.certificate_file->string(), ec);
        if (ec) return common::make_error(fmt::format("cannot load the certificate {}", options.certificate_file->string()), ec.message());
        impl->tls->use_private_key_file(options.key_file->string(), ssl::context::pem, ec);
        if (ec) return common::make_error(fmt::format("cannot load the key {}", options.key_file->string()), ec.message());
    }
    beast::error_code ec;
    auto address = asio::ip::make_address(options.address, ec);
    if (ec) return common::make_error(fmt::format("invalid listen address {}", options.address), ec.message());
    const tcp::endpoint at(address, options.port);
    impl->acceptor.open(at.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(at, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return common::make_error(fmt::format("cannot listen on {}:{}", options.address, options.port), ec.message());
    impl->port = impl->acceptor.local_endpoint().port();
    Impl* self = impl.get();
    asio::co_spawn(impl->io, self->accept_loop(), asio::detached);
    impl->thread = std::thread([self] { self->io.run(); });
    return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

Relay::~Relay() {
    asio::post(impl_->io, [self = impl_.get()] {
        beast::error_code ignored;
        self->acceptor.close(ignored);
        self->io.stop();
    });
    impl_->thread.join();
    // A stream task still waiting for frames holds its entry, whose sending end keeps the
    // task's wait alive: ending the sending ends lets the stopped context free the tasks.
    for (auto& [_, session] : impl_->sessions) {
        for (auto& [_, entry] : session.streams) entry->frames = {};
        session.streams.clear();
        session.supporters.clear();
    }
}

std::uint16_t Relay::port() const { return impl_->port; }
bool Relay::tls() const { return impl_->tls.has_value(); }

std::string Relay::tunnel_url() const {
    const std::string& host = impl_->options.address;
    const bool v6 = host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}/tunnel", tls() ? "wss" : "ws", v6 ? "[" : "", host, v6 ? "]" : "", impl_->port);
}

std::string Relay::http_base() const {
    const std::string& host = impl_->options.address;
    const bool v6 = host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}", tls() ? "https" : "http", v6 ? "[" : "", host, v6 ? "]" : "", impl_->port);
}

std::vector<ConnectionRecord> Relay::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

bool Relay::wait_until(const std::function<bool(const std::vector<ConnectionRecord>&)>& condition,
                       std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return condition(impl_->records); });
}

bool Relay::send_frame(std::uint64_t id, const tunnel::TunnelFrame& frame) {
    return impl_->queue(id, Outgoing{Outgoing::Kind::binary, tunnel::encode_frame(frame)});
}
bool Relay::send_message(std::uint64_t id, std::string bytes) {
    return impl_->queue(id, Outgoing{Outgoing::Kind::binary, std::move(bytes)});
}
bool Relay::send_text(std::uint64_t id, std::string text) {
    return impl_->queue(id, Outgoing{Outgoing::Kind::text, std::move(text)});
}
bool Relay::send_control(std::uint64_t id, const tunnel::ControlMsg& message) {
    return impl_->queue_control(id, message);
}
bool Relay::send_raw(std::uint64_t id, std::string bytes) {
    return impl_->queue(id, Outgoing{Outgoing::Kind::raw, std::move(bytes)});
}
bool Relay::close(std::uint64_t id, std::uint16_t code, std::string reason) {
    return impl_->queue(id, Outgoing{Outgoing::Kind::close, std::move(reason), code});
}

bool Relay::drop_tcp(std::uint64_t id) {
    auto conn = impl_->find(id);
    if (!conn) return false;
    asio::post(impl_->io, [self = impl_.get(), conn] {
        std::function<void()> drop;
        {
            std::lock_guard lock(self->mutex);
            conn->dropped = true;
            drop = conn->drop;
            conn->reading = {};  // a read loop held by stop_reading goes on to fail
        }
        if (drop) drop();
    });
    return true;
}

bool Relay::stop_reading(std::uint64_t id) { return impl_->set_reading(id, false); }
bool Relay::resume_reading(std::uint64_t id) { return impl_->set_reading(id, true); }

UpdateApi& Relay::update_api() { return *impl_->update_api; }
std::string Relay::http_url() const {
    const std::string& host = impl_->options.address;
    const bool v6 = host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}", tls() ? "https" : "http", v6 ? "[" : "", host, v6 ? "]" : "", impl_->port);
}

void Relay::answer_upgrades(bool answer) { impl_->answer = answer; }

void Relay::ignore_consent(bool ignore) { impl_->ignore_consent_ = ignore; }

bool Relay::reuse_stream_id(std::uint64_t id, std::uint32_t stream_id) {
    std::lock_guard lock(impl_->mutex);
    auto conn = impl_->connections.find(id);
    if (conn == impl_->connections.end()) return false;
    auto it = impl_->sessions.find(conn->second->session_id);
    if (it == impl_->sessions.end() || it->second.record.connection != id) return false;
    it->second.reuse_next = stream_id;
    return true;
}

bool Relay::abort_stream(std::uint64_t id, std::uint32_t stream_id, std::string text) {
    tunnel::TunnelFrame error{tunnel::TunnelFrameKind::StreamError, stream_id, tunnel::SharedBytes(text)};
    if (!send_frame(id, error)) return false;
    asio::post(impl_->io, [self = impl_.get(), id, stream_id, text = std::move(text)] {
        std::lock_guard lock(self->mutex);
        auto conn = self->connections.find(id);
        if (conn == self->connections.end()) return;
        auto it = self->sessions.find(conn->second->session_id);
        if (it == self->sessions.end()) return;
        auto entry = it->second.streams.find(stream_id);
        if (entry == it->second.streams.end()) return;
        Impl::end_entry(*entry->second, text);
        it->second.streams.erase(entry);
    });
    return true;
}

void Relay::set_registration_answer(RegistrationAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->standing_answer = std::move(answer);
}
void Relay::push_registration_answer(RegistrationAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->next_answers.push_back(std::move(answer));
}

std::vector<SessionRecord> Relay::sessions() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<const Session*> order;
    for (const auto& [_, s] : impl_->sessions) order.push_back(&s);
    std::sort(order.begin(), order.end(), [](const Session* a, const Session* b) { return a->first < b->first; });
    std::vector<SessionRecord> out;
    for (const Session* s : order) out.push_back(s->record);
    return out;
}

void Relay::on_control(std::function<void(const std::string&)> print) {
    std::lock_guard lock(impl_->mutex);
    impl_->print_control = std::move(print);
}
void Relay::on_event(std::function<void(const std::string&)> print) {
    std::lock_guard lock(impl_->mutex);
    impl_->print = std::move(print);
}

}  // namespace nimbra::relay
