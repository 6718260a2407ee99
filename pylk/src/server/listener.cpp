#include "server/listener.h"

#include "common/log.h"
#include "common/socket.h"
#include "server/connection_limits.h"
#include "server/http2.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>

namespace pylk::http {

namespace {
std::string host_text(const asio::ip::tcp::endpoint& ep) {
    auto a = ep.address();
    return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port())
                     : a.to_string() + ":" + std::to_string(ep.port());
}
}  // namespace

common::Result<asio::ip::tcp::acceptor> bind_listener(asio::io_context& io, std::string_view address,
                                                      std::uint16_t port) {
    asio::ip::tcp::resolver resolver(io);
    error_code ec;
    auto results = resolver.resolve(std::string(address), std::to_string(port),
                                    asio::ip::resolver_base::numeric_service | asio::ip::resolver_base::passive, ec);
    std::string what = "bind " + std::string(address) + ":" + std::to_string(port) + ": ";
    if (ec || results.empty()) return common::make_error(what + "could not resolve to any address");
    error_code last;
    for (const auto& entry : results) {
        asio::ip::tcp::acceptor acceptor(io);
        auto endpoint = entry.endpoint();
        acceptor.open(endpoint.protocol(), last);
        if (last) continue;
        error_code ignored;
        acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
        acceptor.bind(endpoint, last);
        if (last) continue;
        acceptor.listen(asio::socket_base::max_listen_connections, last);
        if (last) continue;
        return acceptor;
    }
    return common::make_error(what + last.message());
}

namespace {

// One connection a listener serves.
struct Served {
    std::uint64_t id = 0;  // in the order of accepting: a lower one is older
    std::string address;   // the peer's address without its port
    std::shared_ptr<ConnectionStanding> standing = std::make_shared<ConnectionStanding>();
    asio::any_io_executor strand;  // the connection's own
    std::uintptr_t native = 0;     // its socket, while `running`
    asio::ip::tcp::endpoint peer;
    bool running = true;   // on the connection's strand only: false once its task has ended
    bool evicted = false;  // under the table's lock: made to give way, no longer counted
};

// The connections a listener serves, oldest first; each one that ends wakes the accept
// loop (from any thread). The standing of each is read here from the accept loop, while
// requests on the connection's own strand may mark it: a pick can thus be overtaken by a
// sign-in, which the connection's strand finds before it ends anything (see make_way).
class ServedTable {
public:
    ServedTable(const asio::any_io_executor& executor, std::size_t limit) : ended(executor, limit + 1) {}

    void add(const std::shared_ptr<Served>& served) {
        std::lock_guard lock(mutex_);
        served->id = next_id_++;
        served_.emplace(served->id, served);
    }
    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        auto found = served_.find(id);
        if (found == served_.end()) return;
        if (found->second->evicted) --evicted_;
        served_.erase(found);
    }
    // Connections served and not made to give way.
    std::size_t counted() const {
        std::lock_guard lock(mutex_);
        return served_.size() - evicted_;
    }
    // Whether a connection could give way now.
    bool any_evictable() const {
        std::lock_guard lock(mutex_);
        for (const auto& [id, served] : served_)
            if (evictable(*served)) return true;
        return false;
    }
    // The oldest connection from `address` that has not signed in, taken out of the count,
    // when that address holds `cap` such connections or more; else none.
    std::shared_ptr<Served> take_beyond_cap(const std::string& address, std::size_t cap) {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        std::shared_ptr<Served> oldest;
        for (const auto& [id, served] : served_) {
            if (!evictable(*served) || served->address != address) continue;
            if (!oldest) oldest = served;
            if (++count >= cap) return take(std::move(oldest));
        }
        return nullptr;
    }
    // The oldest connection that has not signed in, taken out of the count; none when every
    // connection has signed in.
    std::shared_ptr<Served> take_oldest() {
        std::lock_guard lock(mutex_);
        for (const auto& [id, served] : served_)
            if (evictable(*served)) return take(served);
        return nullptr;
    }
    // A connection taken to give way that signed in before it could be ended: it stays,
    // and counts again.
    void restore(Served& served) {
        std::lock_guard lock(mutex_);
        if (!served.evicted || !served_.contains(served.id)) return;
        served.evicted = false;
        --evicted_;
    }

    asio::experimental::concurrent_channel<void(error_code)> ended;

private:
    static bool evictable(const Served& served) { return !served.evicted && !served.standing->signed_in(); }
    std::shared_ptr<Served> take(std::shared_ptr<Served> served) {
        served->evicted = true;
        ++evicted_;
        return served;
    }

    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::size_t evicted_ = 0;
    std::map<std::uint64_t, std::shared_ptr<Served>> served_;
};

// Ends a connection that was taken to give way. Nothing is ended from the accept loop: a
// task is posted to the connection's own strand, where every handler of the connection
// runs, so it sees the connection between two of its steps and no object of it is
// destroyed here. There the socket is shut down in both directions, which makes every read
// and write of the connection fail as if the peer had gone, and the connection's own code
// ends it as it ends any broken connection. A connection whose task has ended is left
// alone (its descriptor may belong to another by now), and so is one that has signed in
// since it was picked: it stays, and counts again.
void make_way(std::shared_ptr<ServedTable> table, std::shared_ptr<Served> served) {
    if (!served) return;
    auto strand = served->strand;
    asio::post(strand, [table = std::move(table), served = std::move(served)] {
        if (!served->running) return;
        if (served->standing->signed_in()) {
            table->restore(*served);
            return;
        }
        common::log::get("pylk::server")->debug("{} has not signed in: it gives way", host_text(served->peer));
        common::shut_down_connection(served->native, served->peer.data(), served->peer.size());
    });
}

// The connection's task; `running` is cleared on its strand as soon as the task is over,
// before anything else there can look.
asio::awaitable<void> run_served(asio::awaitable<void> task, std::shared_ptr<Served> served) {
    struct Ended {
        Served& served;
        ~Ended() { served.running = false; }
    } ended{*served};
    co_await std::move(task);
}

}  // namespace

// The loop waits on one thing at a time. It runs on the io_context's executor, not on a
// strand, with several threads serving that context: waiting on two operations at once
// (`a || b` of the awaitable operators, or a parallel group) would let them complete on
// two threads at the same moment while one cancels the other, a race on the other's
// cancellation handler that ends the process ("pure virtual method called").
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor acceptor, std::string log_target, ConnectionTask serve) {
    auto log = common::log::get(log_target);
    auto& io = static_cast<asio::io_context&>(acceptor.get_executor().context());
    const ConnectionLimits limits = connection_limits();
    const std::size_t limit = std::max<std::size_t>(1, limits.max_connections);
    const std::size_t per_address = std::max<std::size_t>(1, limits.max_unauthenticated_per_address);
    auto table = std::make_shared<ServedTable>(acceptor.get_executor(), limit);
    for (;;) {
        // At the limit, while every connection has signed in, clients stay in the kernel's
        // queue: they cost no task, buffer or descriptor of ours until a connection ends.
        // While one could give way, the next client is taken, and it gives way then: not
        // before a client actually waits.
        while (table->counted() >= limit && !table->any_evictable()) {
            auto [ec] = co_await table->ended.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            log->warn("accept: {}", ec.message());
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        auto served = std::make_shared<Served>();
        served->peer = socket.remote_endpoint(ignored);
        std::string peer = ignored ? std::string("?") : host_text(served->peer);
        served->address = ignored ? std::string("?") : served->peer.address().to_string();
        served->strand = socket.get_executor();
        served->native = static_cast<std::uintptr_t>(socket.native_handle());
        // An address holding its share of connections not signed in gives up its oldest one.
        make_way(table, table->take_beyond_cap(served->address, per_address));
        // At the limit the oldest connection not signed in gives way. When all of them have
        // signed in since the loop looked, this client waits, accepted, for one to end.
        while (table->counted() >= limit) {
            if (auto room = table->take_oldest()) {
                make_way(table, std::move(room));
                break;
            }
            auto [ended_ec] = co_await table->ended.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ended_ec) co_return;
        }
        table->add(served);
        auto executor = socket.get_executor();
        auto task = run_served(serve(std::move(socket), std::move(peer), served->standing), served);
        asio::co_spawn(executor, std::move(task), [table, id = served->id](std::exception_ptr e) {
            table->remove(id);
            table->ended.try_send(error_code{});
            log_connection_end(e);
        });
    }
}

void log_connection_end(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        common::log::get("pylk::server")->warn("connection ended: {}", ex.what());
    }
}

asio::awaitable<void> serve_plain(asio::ip::tcp::acceptor acceptor, Handler handler) {
    // Named, not temporaries of the co_await: GCC 12 destroys such temporaries twice
    // when a suspended coroutine is destroyed.
    ConnectionTask serve = [handler](asio::ip::tcp::socket socket, std::string peer,
                                     std::shared_ptr<ConnectionStanding> standing) -> asio::awaitable<void> {
        return serve_connection(boost::beast::tcp_stream(std::move(socket)), handler, std::move(peer),
                                std::move(standing));
    };
    auto loop = accept_loop(std::move(acceptor), "pylk::server", std::move(serve));
    co_await std::move(loop);
}

}  // namespace pylk::http
