#include "relay.h"

#include "async/channel.h"
#include "async/watch.h"
#include "common/random.h"
#include "tunnel/control_json.h"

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
#include <map>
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

struct Session {
    SessionRecord record;
    std::uint64_t first = 0;  // order of first registration
};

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

RecordedMessage recorded(bool binary, std::string bytes) {
    RecordedMessage m;
    m.binary = binary;
    m.bytes = std::move(bytes);
    if (binary) {
        auto frame = tunnel::parse_frame_header(m.bytes);
        if (frame) m.frame = std::move(frame).value();
    }
    return m;
}

}  // namespace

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
    std::thread thread;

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
        if (conn) {
            std::lock_guard lock(mutex);
            auto it = sessions.find(conn->session_id);
            if (it != sessions.end() && it->second.record.connection == id) it->second.record.connection = 0;
        }
        event(id, "ended: " + why);
        update(id, [&](ConnectionRecord& r) {
            r.open = false;
            r.end = why;
        });
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) continue;
            std::uint64_t id;
            {
                std::lock_guard lock(mutex);
                records.push_back(ConnectionRecord{});
                id = records.size();
                records.back().id = id;
            }
            changed.notify_all();
            if (tls) {
                using Ws = websocket::stream<ssl::stream<tcp::socket>>;
                asio::co_spawn(io, serve(id, std::make_unique<Ws>(std::move(socket), *tls)), asio::detached);
            } else {
                using Ws = websocket::stream<tcp::socket>;
                asio::co_spawn(io, serve(id, std::make_unique<Ws>(std::move(socket))), asio::detached);
            }
        }
    }

    template <class Ws>
    asio::awaitable<void> serve(std::uint64_t id, std::unique_ptr<Ws> ws) {
        auto& socket = beast::get_lowest_layer(*ws);
        if constexpr (!std::is_same_v<std::decay_t<decltype(ws->next_layer())>, tcp::socket>) {
            auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, as_tuple);
            if (ec) {
                unanswered(id, "TLS handshake failed: " + ec.message());
                co_return;
            }
        }
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        {
            auto [ec, n] = co_await http::async_read(ws->next_layer(), buffer, request, as_tuple);
            if (ec) {
                unanswered(id, "no upgrade request: " + ec.message());
                co_return;
            }
        }
        const std::string target(request.target());
        update(id, [&](ConnectionRecord& r) { r.target = target; });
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
        if (!websocket::is_upgrade(request) || !is_tunnel_target(target)) {
            http::response<http::string_body> refusal{http::status::not_found, request.version()};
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
            auto [ec] = co_await ws->async_accept(request, as_tuple);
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
            auto buffer = asio::dynamic_buffer(message);
            auto [ec, n] = co_await ws.async_read(buffer, as_tuple);
            if (ec == websocket::error::closed) {
                why = fmt::format("closed by the client with code {}", static_cast<unsigned>(ws.reason().code));
                break;
            }
            if (ec) {
                why = ec.message();
                break;
            }
            RecordedMessage m = recorded(ws.got_binary(), std::move(message));
            event(id, "received " + describe(m));
            const bool text = !m.binary;
            std::optional<tunnel::ControlMsg> control;
            if (m.frame && m.frame->kind == tunnel::TunnelFrameKind::Control) {
                auto read = tunnel::parse_tunnel_payload<tunnel::ControlMsg>(*m.frame);
                if (read) control = std::move(read).value();
                control_line(id, m.frame->payload.text(), control);
            }
            const bool keep = options.record_stream_frames || !m.frame || m.frame->stream_id == 0;
            if (control) apply(id, *control);  // before the record shows, so a test sees its effect
            update(id, [&](ConnectionRecord& r) {
                if (control) r.control.push_back(*control);
                if (keep) r.received.push_back(std::move(m));
            });
            if (text) queue(id, Outgoing{Outgoing::Kind::close, "binary messages only", 1003});
            if (control) {
                if (auto* reg = std::get_if<tunnel::control::Register>(&*control))
                    co_await answer_register(id, std::move(*reg));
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
        } else if (std::holds_alternative<control::CloseSession>(msg)) {
            with_session(id, [&](Session& s) { s.record.closed = true; });
        }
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
            if (r.connection != id) replaced = r.connection;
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
                    RecordedMessage m = recorded(binary, std::move(item->bytes));
                    if (options.record_stream_frames || !m.frame || m.frame->stream_id == 0)
                        update(id, [&](ConnectionRecord& r) { r.sent.push_back(std::move(m)); });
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
}

std::uint16_t Relay::port() const { return impl_->port; }
bool Relay::tls() const { return impl_->tls.has_value(); }

std::string Relay::tunnel_url() const {
    const std::string& host = impl_->options.address;
    const bool v6 = host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}/tunnel", tls() ? "wss" : "ws", v6 ? "[" : "", host, v6 ? "]" : "", impl_->port);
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

void Relay::answer_upgrades(bool answer) { impl_->answer = answer; }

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
