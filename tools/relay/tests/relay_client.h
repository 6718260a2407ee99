// A plain Beast WebSocket client for the relay's tests, over TCP or TLS.
#pragma once

#include "relay.h"
#include "support/async_runtime.h"
#include "support/process.h"
#include "tunnel/reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#ifdef _WIN32
#include "support/win/under_wine.h"
#endif

#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>

namespace relay_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using PlainWs = websocket::stream<tcp::socket>;
using nimbra::relay::ConnectionRecord;
using nimbra::relay::Relay;
using nimbra::relay::RelayOptions;
using nimbra::tunnel::SharedBytes;
using nimbra::tunnel::TunnelFrame;
using nimbra::tunnel::TunnelFrameKind;
using Records = std::vector<ConnectionRecord>;
using test_support::AsyncRuntime;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

inline tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Connects and upgrades on `target`; throws with Beast's message when that fails.
inline asio::awaitable<std::unique_ptr<PlainWs>> open_plain(std::uint16_t port, std::string target = "/tunnel") {
    auto ws = std::make_unique<PlainWs>(co_await asio::this_coro::executor);
    co_await ws->next_layer().async_connect(loopback(port), asio::use_awaitable);
    co_await ws->async_handshake("127.0.0.1", target, asio::use_awaitable);
    ws->binary(true);
    co_return ws;
}

// The client side of TLS checks the relay's certificate against `context`'s roots and
// the IP address 127.0.0.1.
inline asio::awaitable<std::unique_ptr<TlsWs>> open_tls(std::uint16_t port, ssl::context& context) {
    auto ws = std::make_unique<TlsWs>(co_await asio::this_coro::executor, context);
    ws->next_layer().set_verify_mode(ssl::verify_peer);
    ws->next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    co_await beast::get_lowest_layer(*ws).async_connect(loopback(port), asio::use_awaitable);
    co_await ws->next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
    co_await ws->async_handshake("127.0.0.1", "/tunnel", asio::use_awaitable);
    ws->binary(true);
    co_return ws;
}

template <class Ws>
asio::awaitable<void> send_binary(Ws& ws, std::string bytes) {
    ws.binary(true);
    co_await ws.async_write(asio::buffer(bytes), asio::use_awaitable);
}

using ReadResult = common::Result<std::optional<nimbra::tunnel::TunnelFrame>>;

// read_tunnel_message, its result wrapped so that a task can hand it over.
template <class Ws>
asio::awaitable<std::optional<ReadResult>> read_frame_of(Ws& ws) {
    auto got = co_await nimbra::tunnel::read_tunnel_message(ws);
    co_return std::optional<ReadResult>(std::move(got));
}

inline std::unique_ptr<nimbra::relay::Relay> start(nimbra::relay::RelayOptions options = {}) {
    auto relay = nimbra::relay::Relay::start(std::move(options));
    if (!relay) throw std::runtime_error(relay.error() + ": " + relay.cause());
    return std::move(relay).value();
}

// The program's standard output with its lines ended by a line feed alone, as a Windows
// console program ends them with a carriage return before it.
inline std::string stdout_lines(test_support::Process& process) {
    std::string out = process.stdout_text();
    std::erase(out, '\r');
    return out;
}

// Asks the program to end as a user at its console would and expects it to end with 0:
// SIGTERM on Linux, Ctrl+Break on Windows (which the test support sends for SIGINT). Under
// wine the event cannot be sent, so the program is killed and the test, its other checks
// done, ends skipped; call this last.
inline void expect_polite_stop(test_support::Process& process) {
#ifdef _WIN32
    if (test_support::running_under_wine()) {
        process.kill();
        GTEST_SKIP() << "wine: GenerateConsoleCtrlEvent fails (ERROR_INVALID_ACCESS) without a console, which "
                        "the test's processes have none of";
    }
    process.signal(SIGINT);
#else
    process.signal(SIGTERM);
#endif
    EXPECT_EQ(process.wait_exit(std::chrono::seconds(60)), 0);
}

// The program's first line on standard output (its tunnel URL), once it has come.
inline std::string wait_for_stdout_line(test_support::Process& process) {
    std::string line;
    test_support::eventually([&] {
        const std::string out = stdout_lines(process);
        const auto end = out.find('\n');
        if (end == std::string::npos) return false;
        line = out.substr(0, end);
        return true;
    });
    return line;
}

inline std::uint16_t port_of(const std::string& tunnel_url) {
    const std::string prefix = "ws://127.0.0.1:";
    if (!tunnel_url.starts_with(prefix) || !tunnel_url.ends_with("/tunnel"))
        throw std::runtime_error("no tunnel URL: " + tunnel_url);
    return static_cast<std::uint16_t>(std::stoi(tunnel_url.substr(prefix.size())));
}

}  // namespace relay_test
