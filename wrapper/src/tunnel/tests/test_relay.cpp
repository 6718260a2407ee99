#include "tunnel/tests/test_relay.h"

#include "support/test_ca.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sstream>
#include <vector>

namespace nimbra::tunnel::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

template <class Stream>
asio::awaitable<void> echo(Stream& stream, std::function<void(std::string)> record) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_ec, n] = co_await http::async_read(stream, buffer, request, use_tuple);
    (void)n;
    if (read_ec) co_return;
    std::ostringstream text;
    text << request;
    record(text.str());
    std::string_view path = request.target();
    path = path.substr(0, path.find('?'));
    if (!websocket::is_upgrade(request) || !path.ends_with("/tunnel")) {
        http::response<http::string_body> refusal{http::status::not_found, request.version()};
        refusal.prepare_payload();
        co_await http::async_write(stream, refusal, use_tuple);
        co_return;
    }
    websocket::stream<Stream&> ws(stream);
    ws.read_message_max(64 * 1024 * 1024);
    auto [accept_ec] = co_await ws.async_accept(request, use_tuple);
    if (accept_ec) co_return;
    for (;;) {
        beast::flat_buffer message;
        auto [ec, size] = co_await ws.async_read(message, use_tuple);
        (void)size;
        if (ec) co_return;
        ws.binary(ws.got_binary());
        auto [write_ec, written] = co_await ws.async_write(message.data(), use_tuple);
        (void)written;
        if (write_ec) co_return;
    }
}

}  // namespace

TestPki make_test_pki(const std::string& alt_names) {
    // "IP:127.0.0.1,DNS:localhost": the CA issues for the names after each colon.
    std::vector<std::string> names;
    std::istringstream entries(alt_names);
    for (std::string entry; std::getline(entries, entry, ',');) names.push_back(entry.substr(entry.find(':') + 1));
    const test_support::TestCa ca;
    const auto issued = ca.issue(names);
    return {ca.certificate_pem(), issued.certificate_pem, issued.key_pem};
}

EchoRelay::EchoRelay(RelayOptions options) : options_(std::move(options)) {
    tcp::endpoint endpoint(asio::ip::make_address(options_.address), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(
        io_,
        [](EchoRelay* relay) -> asio::awaitable<void> {
            for (;;) {
                auto [ec, socket] = co_await relay->acceptor_.async_accept(use_tuple);
                if (ec) co_return;
                ++relay->accepted_;
                relay->serve(std::move(socket));
            }
        }(this),
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

EchoRelay::~EchoRelay() {
    io_.stop();
    thread_.join();
}

std::string EchoRelay::url(const std::string& path) const {
    return (options_.tls ? "wss://" : "ws://") + options_.address + ":" + std::to_string(port_) + path;
}

std::vector<std::string> EchoRelay::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void EchoRelay::serve(tcp::socket socket) {
    auto record = [this](std::string request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    };
    if (options_.never_answer) {
        // Kept open and silent until the relay goes.
        auto held = std::make_shared<tcp::socket>(std::move(socket));
        asio::co_spawn(
            io_,
            [](std::shared_ptr<tcp::socket> held) -> asio::awaitable<void> {
                char byte;
                for (;;) {
                    auto [ec, n] = co_await held->async_read_some(asio::buffer(&byte, 1), use_tuple);
                    (void)n;
                    if (ec) co_return;
                }
            }(held),
            asio::detached);
        return;
    }
    if (!options_.tls) {
        asio::co_spawn(
            io_,
            [](tcp::socket s, std::function<void(std::string)> keep) -> asio::awaitable<void> {
                co_await echo(s, keep);
            }(std::move(socket), record),
            asio::detached);
        return;
    }
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    context->use_certificate_chain(asio::buffer(options_.tls->cert_pem));
    context->use_private_key(asio::buffer(options_.tls->key_pem), asio::ssl::context::pem);
    asio::co_spawn(
        io_,
        [](tcp::socket s, std::function<void(std::string)> keep,
           std::shared_ptr<asio::ssl::context> tls_context) -> asio::awaitable<void> {
            asio::ssl::stream<tcp::socket> tls(std::move(s), *tls_context);
            auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
            if (ec) co_return;
            co_await echo(tls, keep);
        }(std::move(socket), record, context),
        asio::detached);
}

net::SleepFor ManualClock::sleeper() {
    return [this](std::chrono::milliseconds duration) -> asio::awaitable<void> {
        const long long end = now_.load() + duration.count();
        ++begun_;
        asio::steady_timer poll(co_await asio::this_coro::executor);
        while (now_.load() < end) {
            poll.expires_after(std::chrono::milliseconds(2));
            co_await poll.async_wait(asio::use_awaitable);  // throws when the wait is cancelled
        }
    };
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace nimbra::tunnel::test
