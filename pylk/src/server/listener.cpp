#include "server/listener.h"

#include "common/log.h"
#include "server/connection_limits.h"
#include "server/http2.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <atomic>

namespace pylk::http {

namespace {
std::string host_text(const asio::ip::tcp::endpoint& ep) {
    auto a = ep.address();
    return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port()) : a.to_string() + ":" + std::to_string(ep.port());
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
// The connections a listener serves; each ending one wakes the loop (from any thread).
struct ConnectionCount {
    explicit ConnectionCount(const asio::any_io_executor& executor, std::size_t limit)
        : ended(executor, limit + 1) {}
    std::atomic<std::size_t> live{0};
    asio::experimental::concurrent_channel<void(error_code)> ended;
};
}  // namespace

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor acceptor, std::string log_target, ConnectionTask serve) {
    auto log = common::log::get(log_target);
    auto& io = static_cast<asio::io_context&>(acceptor.get_executor().context());
    const std::size_t limit = std::max<std::size_t>(1, connection_limits().max_connections);
    auto count = std::make_shared<ConnectionCount>(acceptor.get_executor(), limit);
    for (;;) {
        // Clients beyond the limit stay in the kernel's queue: they cost no task, buffer
        // or descriptor of ours until a connection ends.
        while (count->live.load() >= limit) {
            auto [ec] = co_await count->ended.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
        auto [ec, socket] =
            co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            log->warn("accept: {}", ec.message());
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        auto peer_ep = socket.remote_endpoint(ignored);
        std::string peer = ignored ? std::string("?") : host_text(peer_ep);
        count->live.fetch_add(1);
        auto executor = socket.get_executor();
        auto standing = std::make_shared<ConnectionStanding>();
        asio::co_spawn(executor, serve(std::move(socket), std::move(peer), std::move(standing)), [count](std::exception_ptr e) {
            count->live.fetch_sub(1);
            count->ended.try_send(error_code{});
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
