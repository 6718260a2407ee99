// The relay's tunnel endpoint on loopback: upgrades, recorded messages, the hooks, wss
// with a run-time test CA, and the program.
#include "relay.h"
#include "relay_client.h"

#include "support/async_runtime.h"
#include "support/build_file.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "tunnel/reader.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace relay_test {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

const std::string http_end_7("\x13\x00\x00\x00\x07", 5);

template <class Ws>
ReadResult read_frame(AsyncRuntime& rt, Ws& ws) {
    return *rt.run(read_frame_of(ws));
}

bool received_at_least(const Records& r, std::size_t connection, std::size_t count) {
    return r.size() >= connection && r[connection - 1].received.size() >= count;
}

TEST(RelayEndpoint, BinaryFramesBothWaysEachRecordedAsOneMessage) {
    AsyncRuntime rt;
    auto relay = start();
    EXPECT_EQ(relay->tunnel_url(), "ws://127.0.0.1:" + std::to_string(relay->port()) + "/tunnel");
    auto ws = rt.run(open_plain(relay->port(), "/support/v1/tunnel?device=abc"));
    rt.run(send_binary(*ws, http_end_7));
    rt.run(send_binary(*ws, "\x99\x01"));
    ASSERT_TRUE(relay->wait_until([](const Records& r) { return received_at_least(r, 1, 2); }));
    auto records = relay->connections();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "/support/v1/tunnel?device=abc");
    EXPECT_TRUE(records[0].upgraded);
    ASSERT_TRUE(records[0].received[0].frame);
    EXPECT_EQ(*records[0].received[0].frame, (TunnelFrame{TunnelFrameKind::HttpEnd, 7, SharedBytes()}));
    EXPECT_EQ(records[0].received[0].bytes, http_end_7);
    EXPECT_FALSE(records[0].received[1].frame);  // kept as it came, though it is no frame

    const TunnelFrame out{TunnelFrameKind::WsBinary, 258, SharedBytes("ab")};
    ASSERT_TRUE(relay->send_frame(1, out));
    ASSERT_TRUE(relay->send_message(1, "\x05"));
    auto first = read_frame(rt, (*ws));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(**first, out);
    auto second = read_frame(rt, (*ws));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "tunnel frame too short: 1 bytes (need at least 5)");
    ASSERT_TRUE(relay->wait_until([](const Records& r) { return r[0].sent.size() == 2; }));
    EXPECT_EQ(relay->connections()[0].sent[0].bytes, std::string("\x23\x00\x00\x01\x02"
                                                                 "ab",
                                                                 7));
    EXPECT_FALSE(relay->send_frame(2, out));  // no such connection
}

TEST(RelayEndpoint, UpgradesOnlyOnPathsEndingInTunnel) {
    AsyncRuntime rt;
    auto relay = start();
    struct Case {
        std::string target;
        bool upgraded;
    };
    const Case cases[] = {{"/tunnel", true},   {"/a/b/tunnel", true}, {"/tunnel?x=/", true},
                          {"/tunnels", false}, {"/tunnel/x", false},  {"/", false}};
    for (const auto& c : cases) {
        auto status = rt.run([](std::uint16_t port, std::string target) -> asio::awaitable<unsigned> {
            PlainWs ws(co_await asio::this_coro::executor);
            co_await ws.next_layer().async_connect(loopback(port), asio::use_awaitable);
            websocket::response_type response;
            auto [ec] = co_await ws.async_handshake(response, "127.0.0.1", target, asio::as_tuple(asio::use_awaitable));
            (void)ec;
            co_return response.result_int();
        }(relay->port(), c.target));
        EXPECT_EQ(status, c.upgraded ? 101u : 404u) << c.target;
    }
    ASSERT_TRUE(relay->wait_until([](const Records& r) { return r.size() == 6; }));
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(relay->connections()[i].target, cases[i].target);
}

TEST(RelayEndpoint, ATextMessageIsRecordedAndClosesTheConnection) {
    AsyncRuntime rt;
    auto relay = start();
    auto ws = rt.run(open_plain(relay->port()));
    rt.run([](PlainWs& ws) -> asio::awaitable<void> {
        ws.text(true);
        co_await ws.async_write(asio::buffer(std::string_view("hello")), asio::use_awaitable);
    }(*ws));
    auto got = read_frame(rt, (*ws));
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(got->has_value());  // the relay's close
    EXPECT_EQ(ws->reason().code, 1003);
    ASSERT_TRUE(relay->wait_until([](const Records& r) { return !r[0].open; }));
    auto record = relay->connections()[0];
    ASSERT_EQ(record.received.size(), 1u);
    EXPECT_FALSE(record.received[0].binary);
    EXPECT_EQ(record.received[0].bytes, "hello");
}

TEST(RelayEndpoint, CloseDropAndRawBytesReachTheClientAsTheyWouldFromAnyRelay) {
    AsyncRuntime rt;
    auto relay = start();
    auto closing = rt.run(open_plain(relay->port()));
    auto dropped = rt.run(open_plain(relay->port()));
    auto raw = rt.run(open_plain(relay->port()));

    ASSERT_TRUE(relay->close(1, 4000, "bye"));
    auto closed = read_frame(rt, (*closing));
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_FALSE(closed->has_value());
    EXPECT_EQ(closing->reason().code, 4000);
    EXPECT_EQ(std::string(closing->reason().reason.c_str()), "bye");

    ASSERT_TRUE(relay->drop_tcp(2));
    auto cut = read_frame(rt, (*dropped));
    EXPECT_TRUE(!cut || !cut->has_value());  // an end or a reset, never a frame
    ASSERT_TRUE(relay->wait_until([](const Records& r) { return !r[1].open; }));
    EXPECT_EQ(relay->connections()[1].end, "dropped by the relay");
    EXPECT_FALSE(relay->send_frame(2, TunnelFrame{}));

    // An unmasked binary WebSocket frame written by hand, then a frame with a reserved opcode.
    ASSERT_TRUE(relay->send_raw(3, "\x82\x05" + http_end_7));
    auto framed = read_frame(rt, (*raw));
    ASSERT_TRUE(framed) << framed.error();
    ASSERT_TRUE(framed->has_value());
    EXPECT_EQ((*framed)->kind, TunnelFrameKind::HttpEnd);
    ASSERT_TRUE(relay->send_raw(3, std::string("\x83\x00", 2)));
    auto broken = read_frame(rt, (*raw));
    EXPECT_FALSE(broken);
    ASSERT_TRUE(relay->wait_until([](const Records& r) { return !r[0].open && !r[2].open; }));
}

TEST(RelayEndpoint, StopReadingHoldsTheClientsMessagesBackUntilResumed) {
    AsyncRuntime rt;
    auto relay = start();
    auto ws = rt.run(open_plain(relay->port()));
    ASSERT_TRUE(relay->stop_reading(1));
    for (std::uint8_t i = 1; i <= 3; ++i) rt.run(send_binary(*ws, std::string("\x13\x00\x00\x00", 4) + char(i)));
    // The read already waiting when reading stopped may take one message; no more come.
    EXPECT_FALSE(relay->wait_until([](const Records& r) { return r[0].received.size() > 1; }, 300ms));
    ASSERT_TRUE(relay->resume_reading(1));
    ASSERT_TRUE(relay->wait_until([](const Records& r) { return r[0].received.size() == 3; }));
    auto record = relay->connections()[0];
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(record.received[i].frame->stream_id, i + 1);
}

TEST(RelayEndpoint, AnUnansweredUpgradeIsRecordedAndNeverAnswered) {
    AsyncRuntime rt;
    auto relay = start();
    relay->answer_upgrades(false);
    const bool answered = rt.run([](std::uint16_t port) -> asio::awaitable<bool> {
        PlainWs ws(co_await asio::this_coro::executor);
        co_await ws.next_layer().async_connect(loopback(port), asio::use_awaitable);
        asio::steady_timer timer(co_await asio::this_coro::executor, 500ms);
        auto which = co_await (ws.async_handshake("127.0.0.1", "/tunnel", asio::use_awaitable) ||
                               timer.async_wait(asio::use_awaitable));
        co_return which.index() == 0;
    }(relay->port()));
    EXPECT_FALSE(answered);
    ASSERT_TRUE(relay->wait_until([](const Records& r) { return r.size() == 1 && !r[0].open; }));
    auto record = relay->connections()[0];
    EXPECT_EQ(record.target, "/tunnel");
    EXPECT_FALSE(record.upgraded);
    EXPECT_TRUE(record.end.starts_with("upgrade left unanswered")) << record.end;
}

TEST(RelayEndpoint, WssWithACertificateOfATestCa) {
    AsyncRuntime rt;
    test_support::TempDir dir;
    test_support::TestCa ca;
    auto issued = ca.issue({"127.0.0.1", "localhost"});
    issued.write(dir.path(), "relay");
    RelayOptions options;
    options.certificate_file = issued.certificate_file;
    options.key_file = issued.key_file;
    auto relay = start(options);
    EXPECT_EQ(relay->tunnel_url(), "wss://127.0.0.1:" + std::to_string(relay->port()) + "/tunnel");

    ssl::context trusting(ssl::context::tls_client);
    trusting.add_certificate_authority(asio::buffer(ca.certificate_pem()));
    auto ws = rt.run(open_tls(relay->port(), trusting));
    rt.run(send_binary(*ws, http_end_7));
    const TunnelFrame out{TunnelFrameKind::HttpBody, 9, SharedBytes("body")};
    ASSERT_TRUE(relay->send_frame(1, out));
    auto got = read_frame(rt, (*ws));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(**got, out);
    ASSERT_TRUE(relay->wait_until([](const Records& r) { return received_at_least(r, 1, 1); }));
    EXPECT_EQ(relay->connections()[0].received[0].bytes, http_end_7);

    // A client that trusts another CA refuses the relay's certificate.
    test_support::TestCa other("Another Test CA");
    ssl::context distrusting(ssl::context::tls_client);
    distrusting.add_certificate_authority(asio::buffer(other.certificate_pem()));
    EXPECT_THROW(rt.run(open_tls(relay->port(), distrusting)), boost::system::system_error);
}

TEST(RelayEndpoint, UnusableSettingsFailWithAMessage) {
    RelayOptions bad_address;
    bad_address.address = "not-an-address";
    auto a = Relay::start(bad_address);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "invalid listen address not-an-address");
    RelayOptions only_cert;
    only_cert.certificate_file = "/nonexistent/cert.pem";
    auto b = Relay::start(only_cert);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "wss needs both a certificate and a key");
    RelayOptions missing = only_cert;
    missing.key_file = "/nonexistent/key.pem";
    auto c = Relay::start(missing);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "cannot load the certificate /nonexistent/cert.pem");
}

TEST(RelayProgram, PrintsItsTunnelUrlAndALinePerFrame) {
    AsyncRuntime rt;
    test_support::Process relay({NIMBRA_RELAY, {"--listen", "127.0.0.1:0"}, {}});
    const auto port = port_of(wait_for_stdout_line(relay));
    auto ws = rt.run(open_plain(port));
    rt.run(send_binary(*ws, http_end_7));
    EXPECT_TRUE(relay.wait_for_stderr("connection 1: received frame 0x13 on stream 7, 0 payload bytes", 60s))
        << relay.stderr_text();
    expect_polite_stop(relay);
}

// A bulk transfer must not write a line per message; --debug shows them again. The frame
// that ends the stream still gives its line, after the message frame, so once it shows,
// the message frame has been handled.
TEST(RelayProgram, BodyAndMessageFramesGiveALineOnlyWithDebug) {
    const std::string ws_binary_7 = std::string("\x23\x00\x00\x00\x07", 5) + "payload";
    const std::string http_body_7 = std::string("\x12\x00\x00\x00\x07", 5) + "body";
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "--debug" : "default");
        AsyncRuntime rt;
        std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
        if (debug) args.push_back("--debug");
        test_support::Process relay({NIMBRA_RELAY, args, {}});
        const auto port = port_of(wait_for_stdout_line(relay));
        auto ws = rt.run(open_plain(port));
        rt.run(send_binary(*ws, ws_binary_7));
        rt.run(send_binary(*ws, http_body_7));
        rt.run(send_binary(*ws, http_end_7));
        ASSERT_TRUE(relay.wait_for_stderr("connection 1: received frame 0x13 on stream 7, 0 payload bytes", 60s))
            << relay.stderr_text();
        const std::string text = relay.stderr_text();
        EXPECT_EQ(text.find("frame 0x23 on stream 7, 7 payload bytes") != std::string::npos, debug) << text;
        EXPECT_EQ(text.find("frame 0x12 on stream 7, 4 payload bytes") != std::string::npos, debug) << text;
        expect_polite_stop(relay);
    }
}

TEST(RelayProgram, WrongArgumentsGiveTheUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"--listen"}, {"--listen", "127.0.0.1"}, {"--listen", "127.0.0.1:70000"}, {"--port", "1"}};
    for (const auto& args : cases) {
        test_support::Process relay({NIMBRA_RELAY, args, {}});
        EXPECT_EQ(relay.wait_exit(60s), 2);
        EXPECT_NE(relay.stderr_text().find("usage: nimbra-relay --listen ADDR:PORT"), std::string::npos);
    }
    test_support::Process unusable(
        {NIMBRA_RELAY, {"--listen", "127.0.0.1:0", "--cert", "/nonexistent.pem", "--key", "/nonexistent.pem"}, {}});
    EXPECT_EQ(unusable.wait_exit(60s), 1);
    EXPECT_NE(unusable.stderr_text().find("cannot load the certificate /nonexistent.pem"), std::string::npos);
}

}  // namespace
}  // namespace relay_test
