#include "relay_impl.h"

#include "common/json.h"
#include "common/path_text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <sstream>
#include <type_traits>

namespace nimbra::relay {
namespace {

using namespace asio::experimental::awaitable_operators;

// A request's head as it came, for the records.
std::string head_text(const http::request<http::empty_body>& request) {
    std::ostringstream out;
    out << request.base();
    return out.str();
}

// The upgrade is for us when the path (without the query) ends in "/tunnel".
bool is_tunnel_target(std::string_view target) { return target.substr(0, target.find('?')).ends_with("/tunnel"); }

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

// Connections the process's descriptor limit leaves room for, beside a reserve for the
// listener, the files the relay reads and writes, and the process's own.
std::size_t connections_allowed() {
    constexpr std::size_t at_most = 100000;
#ifdef _WIN32
    return at_most;  // sockets are no numbered descriptors there
#else
    constexpr std::size_t reserve = 64;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return at_most;
    const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
    return std::min(at_most, descriptors > 2 * reserve ? descriptors - reserve : descriptors / 2);
#endif
}

}  // namespace

void Relay::Impl::event(std::uint64_t id, const std::string& text) {
    std::function<void(const std::string&)> to;
    {
        std::lock_guard lock(mutex);
        to = print;
    }
    if (to) to(fmt::format("connection {}: {}", id, text));
}

void Relay::Impl::note(const std::string& text) {
    std::function<void(const std::string&)> to;
    {
        std::lock_guard lock(mutex);
        to = print;
        if (!to) notes.push_back(text);
    }
    if (to) to("relay: " + text);
}

std::shared_ptr<Connection> Relay::Impl::find(std::uint64_t id) const {
    std::lock_guard lock(mutex);
    auto it = connections.find(id);
    return it == connections.end() ? nullptr : it->second;
}

bool Relay::Impl::queue(std::uint64_t id, Outgoing item) {
    async::Sender<Outgoing> out;
    {
        std::lock_guard lock(mutex);
        auto it = connections.find(id);
        if (it == connections.end()) return false;
        out = it->second->out;
    }
    return out.try_send(std::move(item)) == async::TrySend::sent;
}

bool Relay::Impl::set_reading(std::uint64_t id, bool read) {
    std::lock_guard lock(mutex);
    auto it = connections.find(id);
    if (it == connections.end() || !it->second->reading) return false;
    it->second->reading.send_replace(read);
    return true;
}

// The end of an upgraded connection: the hooks no longer reach it, its write loop
// ends, and its socket is closed so that a write in progress fails.
void Relay::Impl::finish(std::uint64_t id, std::string why) {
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
            left_by_pc(it->second);
            forget_idle_sessions();
        }
    }
    event(id, "ended: " + why);
    end_record(id, why);
    if (conn) ended_line(id, session_id, why);
}

// "connection N: tunnel_ended {"session_id":…,"why":…}" beside the control lines, so
// that a reader of those lines sees when a PC's tunnel is gone (the id empty when the
// connection never registered).
void Relay::Impl::ended_line(std::uint64_t id, const std::string& session_id, const std::string& why) {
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

void ConnectionSlot::release() {
    if (std::exchange(released_, true)) return;
    --count_.open;
    auto it = count_.per_client.find(client_);
    if (it != count_.per_client.end() && --it->second == 0) count_.per_client.erase(it);
}

HeadWait::HeadWait(ConnectionCount& count, ConnectionSlot& slot, tcp::socket& socket, std::chrono::milliseconds limit)
    : count_(count),
      slot_(slot),
      socket_(socket),
      armed_(std::make_shared<bool>(true)),
      timer_(socket.get_executor(), limit) {
    place_ = count_.waiting_heads.insert(count_.waiting_heads.end(), this);
    timer_.async_wait([armed = armed_, &socket = socket_](const boost::system::error_code& ec) {
        if (ec || !*armed) return;
        beast::error_code ignored;
        socket.close(ignored);
    });
}

HeadWait::~HeadWait() {
    *armed_ = false;
    timer_.cancel();
    if (listed_) count_.waiting_heads.erase(place_);
}

void HeadWait::close() {
    if (listed_) count_.waiting_heads.erase(place_);
    listed_ = false;
    beast::error_code ignored;
    socket_.close(ignored);
    slot_.release();
}

bool Relay::Impl::evict_waiting_head() {
    if (count.waiting_heads.empty()) return false;
    count.waiting_heads.front()->close();
    return true;
}

bool Relay::Impl::admit_connection(const std::string& client) {
    auto& from_client = count.per_client[client];
    if (from_client >= options.connection_limits.per_client) {
        if (from_client == 0) count.per_client.erase(client);
        return false;
    }
    // Full: the connection that has waited longest for a head gives its place up, so that
    // idle connections cannot keep a PC or a supporter out.
    if (count.open >= count.max && !evict_waiting_head()) {
        if (from_client == 0) count.per_client.erase(client);
        return false;
    }
    ++from_client;
    ++count.open;
    return true;
}

// Running out of descriptors leaves the pending connection in the backlog, so that an
// accept would fail again at once: the longest waiting connection is closed to make room,
// or, with none, the loop pauses instead of spinning.
asio::awaitable<void> Relay::Impl::accept_loop() {
    asio::steady_timer pause(io);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            if (!evict_waiting_head()) {
                note("accepting failed: " + ec.message());
                pause.expires_after(std::chrono::milliseconds(100));
                auto [wec] = co_await pause.async_wait(as_tuple);
                (void)wec;
            }
            continue;
        }
        beast::error_code no_address;
        const auto peer = socket.remote_endpoint(no_address);
        if (no_address) continue;
        std::string client = client_key(peer.address());
        if (!admit_connection(client)) continue;  // the socket closes as it goes
        if (options.tcp_nodelay) {
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
        }
        if (tls) {
            using Ws = websocket::stream<ssl::stream<tcp::socket>>;
            asio::co_spawn(io, serve(std::make_unique<Ws>(std::move(socket), *tls), std::move(client)), asio::detached);
        } else {
            using Ws = websocket::stream<tcp::socket>;
            asio::co_spawn(io, serve(std::make_unique<Ws>(std::move(socket)), std::move(client)), asio::detached);
        }
    }
}

// A record for a connection that is neither a supporter's nor served by the route hook.
std::uint64_t Relay::Impl::new_record(std::string target, std::string request) {
    std::uint64_t id;
    {
        std::lock_guard lock(mutex);
        records.push_back(ConnectionRecord{});
        id = ++records_made;
        records.back().id = id;
        records.back().target = std::move(target);
        records.back().request = std::move(request);
    }
    changed.notify_all();
    return id;
}

ConnectionRecord* Relay::Impl::record(std::uint64_t id) {
    auto it = std::lower_bound(records.begin(), records.end(), id,
                               [](const ConnectionRecord& r, std::uint64_t id) { return r.id < id; });
    return it != records.end() && it->id == id ? &*it : nullptr;
}

void Relay::Impl::end_record(std::uint64_t id, std::string why) {
    {
        std::lock_guard lock(mutex);
        if (auto* r = record(id)) {
            r->open = false;
            r->end = std::move(why);
            ended_records.push_back(id);
        }
        while (ended_records.size() > options.ended_records_kept) {
            if (auto* gone = record(ended_records.front())) records.erase(records.begin() + (gone - records.data()));
            ended_records.pop_front();
        }
    }
    changed.notify_all();
}

// A parser for a request's head. A supporter's upload may be of any size: the limit
// that Beast checks against Content-Length while reading the head is lifted.
std::unique_ptr<http::request_parser<http::empty_body>> Relay::Impl::new_header_parser() {
    auto parser = std::make_unique<http::request_parser<http::empty_body>>();
    parser->body_limit(boost::none);
    return parser;
}

template <class Ws>
asio::awaitable<void> Relay::Impl::serve(std::unique_ptr<Ws> ws, std::string client) {
    ConnectionSlot slot(count, client);
    auto& socket = beast::get_lowest_layer(*ws);
    beast::flat_buffer buffer;
    auto header = new_header_parser();
    {
        HeadWait head(count, slot, socket, options.connection_limits.head);
        if constexpr (!std::is_same_v<std::decay_t<decltype(ws->next_layer())>, tcp::socket>) {
            auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, as_tuple);
            if (ec) {
                unanswered(new_record({}), "TLS handshake failed: " + ec.message());
                co_return;
            }
        }
        auto [ec, n] = co_await http::async_read_header(ws->next_layer(), buffer, *header, as_tuple);
        if (ec) {
            unanswered(new_record({}), "no upgrade request: " + ec.message());
            co_return;
        }
    }
    const std::string target(header->get().target());
    if (parse_supporter_target(target)) {
        auto serve_supporter_task = serve_supporter(*ws, slot, buffer, std::move(header));
        co_await std::move(serve_supporter_task);
        co_return;
    }
    const bool tunnel_upgrade = websocket::is_upgrade(header->get()) && is_tunnel_target(target);
    const unsigned version = header->get().version();
    // The update API: plain requests for its paths, answered by streaming (its hooks send
    // slowly, stall or end early). Its connections are recorded, so that a test sees when
    // a client lets one go.
    if (!tunnel_upgrade && update_api->handles(target)) {
        const std::uint64_t id = new_record(target, head_text(header->get()));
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
    const std::uint64_t id = new_record(target, head_text(header->get()));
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

void Relay::Impl::unanswered(std::uint64_t id, std::string why) {
    event(id, "ended: " + why);
    end_record(id, std::move(why));
}

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

common::Result<std::unique_ptr<Relay>> Relay::start(RelayOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->update_api = std::make_unique<UpdateApi>(options.update_dir);
    impl->ignore_consent_ = options.ignore_consent;
    if (options.state_file) {
        auto loaded = load_device_codes(*options.state_file);
        impl->device_codes = std::move(loaded.codes);
        if (loaded.writable) impl->codes_file = options.state_file;
        if (!loaded.note.empty()) impl->notes.push_back(loaded.note);
    }
    const auto& limits = options.limits;
    impl->wrong_codes.emplace(limits.wrong_codes_burst, limits.wrong_code_interval, limits.clients_tracked);
    impl->supporter_requests.emplace(limits.requests_burst, limits.request_interval, limits.clients_tracked);
    impl->failed_lookups.emplace(limits.failed_lookups_burst, limits.failed_lookup_interval, 1);
    impl->count.max = options.connection_limits.total ? options.connection_limits.total : connections_allowed();
    if (options.certificate_file || options.key_file) {
        if (!options.certificate_file || !options.key_file)
            return common::make_error("wss needs both a certificate and a key");
        impl->tls.emplace(ssl::context::tls_server);
        beast::error_code ec;
        impl->tls->use_certificate_chain_file(common::path_to_utf8(*options.certificate_file), ec);
        if (ec)
            return common::make_error(
                fmt::format("cannot load the certificate {}", common::path_to_utf8(*options.certificate_file)),
                ec.message());
        impl->tls->use_private_key_file(common::path_to_utf8(*options.key_file), ssl::context::pem, ec);
        if (ec)
            return common::make_error(fmt::format("cannot load the key {}", common::path_to_utf8(*options.key_file)),
                                      ec.message());
    }
    beast::error_code ec;
    auto address = asio::ip::make_address(options.address, ec);
    if (ec) return common::make_error(fmt::format("invalid listen address {}", options.address), ec.message());
    const tcp::endpoint at(address, options.port);
    impl->acceptor.open(at.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(at, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return common::make_error(fmt::format("cannot listen on {}:{}", options.address, options.port), ec.message());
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
    for (const Session* s : order) {
        out.push_back(s->record);
        out.back().supporter_connections = s->supporters.size();
    }
    return out;
}

void Relay::on_control(std::function<void(const std::string&)> print) {
    std::lock_guard lock(impl_->mutex);
    impl_->print_control = std::move(print);
}
void Relay::on_message(std::function<void(std::uint64_t, const RecordedMessage&)> hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->message_hook = std::move(hook);
}

void Relay::on_event(std::function<void(const std::string&)> print) {
    std::vector<std::string> notes;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->print = std::move(print);
        notes = std::exchange(impl_->notes, {});
    }
    for (const auto& text : notes) impl_->note(text);
}

}  // namespace nimbra::relay
