// WebSocket streams through `open_ws_stream` against a recording local server.
#include "forwarding_harness.h"

#include <gtest/gtest.h>

namespace nimbra::tunnel::testing {
namespace {

using K = TunnelFrameKind;
using test_support::eventually;

std::string header(const Headers& headers, const std::string& name) {
    for (const auto& [n, v] : headers)
        if (lower(n) == name) return v;
    return "<none>";
}

TEST(ForwardWs, HandshakeCarriesHostPasswordAndSubprotocolsOnly) {
    struct Case {
        std::vector<std::string> offered;
        std::string header_seen;
        std::string opened;
    };
    for (const Case& c : {Case{{}, "<none>", R"({"subprotocol":null})"},
                          Case{{"pylk.v1", "pylk.v0"}, "pylk.v1, pylk.v0", R"({"subprotocol":"pylk.v1"})"}}) {
        ForwardingHarness h;
        h.ws(1, {"ws?x=1", c.offered});
        TunnelFrame opened = h.next(1);
        ASSERT_EQ(opened.kind, K::WsOpened);
        EXPECT_EQ(opened.payload.text(), c.opened);
        auto seen = h.server.websockets();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].target, "/ws?x=1");
        EXPECT_EQ(header(seen[0].headers, "host"), "127.0.0.1:" + std::to_string(h.server.port()));
        EXPECT_EQ(header(seen[0].headers, "authorization"), "Bearer secret");
        EXPECT_EQ(header(seen[0].headers, "sec-websocket-protocol"), c.header_seen);
        EXPECT_EQ(header(seen[0].headers, "origin"), "<none>");
        EXPECT_EQ(header(seen[0].headers, "user-agent"), "<none>");
    }
}

TEST(ForwardWs, MessagesGoBothWaysAndPingsStayLocal) {
    ForwardingHarness h;
    h.ws(2, {"/ws", {}});
    ASSERT_EQ(h.next(2).kind, K::WsOpened);
    h.text(2, "hello");
    h.message(2, WsMessage{WsMessage::Kind::binary, std::string("\x00\x01\x02", 3), {}});
    h.text(2, "ping");
    h.text(2, "close 1000 done");
    auto frames = h.until_end(2);
    ASSERT_EQ(kinds(frames), (std::vector{K::WsText, K::WsBinary, K::WsText, K::WsClose}));
    EXPECT_EQ(frames[0].payload.text(), "hello");
    EXPECT_EQ(frames[1].payload.text(), std::string("\x00\x01\x02", 3));
    EXPECT_EQ(frames[2].payload.text(), "after ping");
    EXPECT_EQ(frames[3].payload.text(), R"({"code":1000,"reason":"done"})");
}

TEST(ForwardWs, TheLocalServersCloseReachesTheRelay) {
    struct Case {
        std::string command;
        std::string payload;
    };
    for (const Case& c : {Case{"close 1000 bye", R"({"code":1000,"reason":"bye"})"},
                          Case{"close 4000", R"({"code":4000,"reason":""})"}, Case{"close", ""}}) {
        ForwardingHarness h;
        h.ws(3, {"/ws", {}});
        ASSERT_EQ(h.next(3).kind, K::WsOpened);
        h.text(3, c.command);
        auto frames = h.until_end(3);
        ASSERT_EQ(kinds(frames), std::vector{K::WsClose}) << c.command;
        EXPECT_EQ(frames[0].payload.text(), c.payload) << c.command;
        EXPECT_TRUE(eventually([&] { return !h.table->contains(3); }));
    }
}

TEST(ForwardWs, NothingListeningGivesOnlyAStreamErrorAfterTheEntryIsGone) {
    ForwardingHarness h;
    h.target.port = closed_port();
    h.ws(4, {"/ws", {}});
    auto frames = h.until_end(4);
    ASSERT_EQ(kinds(frames), std::vector{K::StreamError});
    EXPECT_EQ(frames[0].payload.text(), "failed to connect local pylk websocket");
    EXPECT_FALSE(h.table->contains(4));
}

TEST(ForwardWs, ARelayCloseWhileOpeningIsWrittenRightAfterOpened) {
    ForwardingHarness h;
    h.ws(5, {"/ws", {}});
    h.message(5, WsMessage{WsMessage::Kind::close, {}, WsClosePayload{1000, "early"}});
    (void)h.table->close_ws(5);  // the session's handling of the relay's 0x24
    auto frames = h.until_end(5);
    ASSERT_EQ(kinds(frames), (std::vector{K::WsOpened, K::WsClose})) << frames.back().payload.text();
    EXPECT_EQ(frames[1].payload.text(), R"({"code":1000,"reason":""})");  // the local server's answer
    // The server notes the close after its answer went out.
    EXPECT_TRUE(eventually([&] {
        auto seen = h.server.websockets();
        return seen.size() == 1 && seen[0].messages == std::vector<std::string>{"close 1000 early"};
    }));
}

TEST(ForwardWs, TheRelaysStreamErrorOrAClearedTableClosesTheLocalSocket) {
    for (bool clear : {false, true}) {
        ForwardingHarness h;
        h.ws(6, {"/ws", {}});
        ASSERT_EQ(h.next(6).kind, K::WsOpened);
        h.text(6, "quiet");
        if (clear) {
            h.table->clear();
        } else {
            h.table->abort(6);
        }
        EXPECT_TRUE(eventually([&] {
            auto seen = h.server.websockets();
            return seen.size() == 1 && seen[0].closed;
        })) << clear;
        EXPECT_TRUE(eventually([&] { return h.table.use_count() == 1; }));
        EXPECT_FALSE(h.anything_queued());
    }
}

TEST(ForwardWs, AReusedIdAbortsTheOlderStreamAndKeepsTheNewer) {
    ForwardingHarness h;
    // The older stream: a response that never ends, so its task would run on.
    h.http(7, {"GET", "/hold", {}});
    h.table->end_body(7);
    ASSERT_EQ(h.next(7).kind, K::HttpResponse);
    ASSERT_EQ(h.next(7).kind, K::HttpBody);
    h.ws(7, {"/ws", {}});  // the relay reuses the id: the relay can no longer name the older one
    EXPECT_TRUE(eventually([&] { return h.server.connections_closed() == 1; })) << "the older local connection closed";
    ASSERT_EQ(h.next(7).kind, K::WsOpened);
    h.text(7, "still here");
    TunnelFrame echo = h.next(7);
    EXPECT_EQ(echo.kind, K::WsText);
    EXPECT_EQ(echo.payload.text(), "still here");
    // The older task is gone once it let its share of the table go; it sent nothing more.
    ASSERT_TRUE(eventually([&] { return h.table.use_count() == 2; }));
    EXPECT_FALSE(h.anything_queued());
}

// A local server that never answers the relay's close, and goes on sending, has its
// connection closed after a bounded wait; the relay's 0x14 meanwhile closes it at once.
TEST(ForwardWs, AnUnansweredCloseEndsTheLocalConnection) {
    for (bool stream_error : {false, true}) {
        SCOPED_TRACE(stream_error);
        ForwardingHarness h;
        h.ws(8, {"/ws", {}});
        ASSERT_EQ(h.next(8).kind, K::WsOpened);
        h.text(8, "stream");  // the server sends "tick N" from now on and reads nothing
        ASSERT_EQ(h.next(8).kind, K::WsText);
        const auto closed_at = std::chrono::steady_clock::now();
        h.message(8, WsMessage{WsMessage::Kind::close, {}, WsClosePayload{1000, "bye"}});
        auto closing = h.table->close_ws(8);
        closing.reset();
        if (stream_error) h.table->abort(8);
        EXPECT_TRUE(eventually([&] {
            auto seen = h.server.websockets();
            return seen.size() == 1 && seen[0].closed;
        }));
        const auto waited = std::chrono::steady_clock::now() - closed_at;
        if (stream_error) {
            EXPECT_LT(waited, local_ws_close_limit) << "the relay's stream error does not wait for the answer";
        } else {
            EXPECT_GE(waited, local_ws_close_limit - std::chrono::milliseconds(100)) << "the answer was waited for";
        }
        EXPECT_TRUE(eventually([&] { return h.table.use_count() == 1; })) << "the task ended and left the table";
    }
}

}  // namespace
}  // namespace nimbra::tunnel::testing
