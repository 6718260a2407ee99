#include "relay.h"

#include "async/channel.h"
#include "async/watch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <condition_variable>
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
};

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
        // The update API: plain requests for its paths.
        if (!websocket::is_upgrade(request) && update_api->handles(target)) {
            StreamExchange<std::decay_t<decltype(ws->next_layer())>> exchange(ws->next_layer());
            co_await update_api->serve(request, exchange);
            beast::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            unanswered(id, "answered " + target + " from the update API");
            co_return;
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
            update(id, [&](ConnectionRecord& r) { r.received.push_back(std::move(m)); });
            if (text) queue(id, Outgoing{Outgoing::Kind::close, "binary messages only", 1003});
        }
        finish(id, why);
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
    impl->update_api = std::make_unique<UpdateApi>(options.update_dir);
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
void Relay::on_event(std::function<void(const std::string&)> print) {
    std::lock_guard lock(impl_->mutex);
    impl_->print = std::move(print);
}

}  // namespace nimbra::relay
