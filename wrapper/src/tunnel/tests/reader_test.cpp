// read_tunnel_message against a real Beast WebSocket server on loopback.
#include "tunnel/reader.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

namespace nimbra::tunnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;
using namespace std::string_literals;

constexpr std::size_t relay_message_limit = 64 * 1024 * 1024;

void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

// Runs `server` on the accepted connection and `client` on the connecting one, which then
// closes; the server reads until it has. The client reads under the relay's message limit.
void serve(std::function<asio::awaitable<void>(Ws&)> server, std::function<asio::awaitable<void>(Ws&)> client,
           bool server_reads_to_the_close = false) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const tcp::endpoint at = acceptor.local_endpoint();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            Ws ws(co_await acceptor.async_accept(asio::use_awaitable));
            co_await ws.async_accept(asio::use_awaitable);
            co_await server(ws);
            if (!server_reads_to_the_close) co_return;
            std::string sink;
            auto buffer = asio::dynamic_buffer(sink);
            co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        },
        rethrow);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            Ws ws(io);
            co_await ws.next_layer().async_connect(at, asio::use_awaitable);
            co_await ws.async_handshake("127.0.0.1", "/tunnel", asio::use_awaitable);
            ws.read_message_max(relay_message_limit);
            co_await client(ws);
            if (ws.is_open())
                co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        },
        rethrow);
    io.run();
}

// Runs `server` on the accepted connection while the client reads one tunnel message.
Result<std::optional<TunnelFrame>> read_from(std::function<asio::awaitable<void>(Ws&)> server) {
    std::optional<Result<std::optional<TunnelFrame>>> got;
    serve(std::move(server), [&](Ws& ws) -> asio::awaitable<void> { got = co_await read_tunnel_message(ws); });
    return std::move(got).value();
}

asio::awaitable<void> send(Ws& ws, bool binary, std::string bytes) {
    ws.binary(binary);
    co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

TEST(ReadTunnelMessage, SkipsPingAndPongAndReturnsTheBinaryFrame) {
    bool pong_seen = false;
    auto got = read_from([&](Ws& ws) -> asio::awaitable<void> {
        ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) pong_seen = true;
        });
        co_await ws.async_ping({}, asio::use_awaitable);
        co_await ws.async_pong({}, asio::use_awaitable);
        co_await send(ws, true,
                      "\x23\x00\x00\x01\x02"
                      "ab"s);
        // Until the client closes; its answer to the ping arrives on the way.
        std::string sink;
        auto buffer = asio::dynamic_buffer(sink);
        co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    });
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, (TunnelFrame{TunnelFrameKind::WsBinary, 258, SharedBytes("ab")}));
    EXPECT_TRUE(pong_seen);
}

TEST(ReadTunnelMessage, RefusesTextAndMalformedFrames) {
    auto text = read_from([](Ws& ws) {
        return send(ws, false,
                    "\x23\x00\x00\x01\x02"
                    "ab"s);
    });
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "unexpected text frame on binary tunnel");

    auto short_frame = read_from([](Ws& ws) { return send(ws, true, "\x99\x00\x00"s); });
    ASSERT_FALSE(short_frame);
    EXPECT_EQ(short_frame.error(), "tunnel frame too short: 3 bytes (need at least 5)");
}

TEST(ReadTunnelMessage, CloseFrameAndEndOfConnectionGiveNone) {
    auto closed = read_from([](Ws& ws) -> asio::awaitable<void> {
        co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(4000), "bye"),
                                asio::as_tuple(asio::use_awaitable));
    });
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_FALSE(closed->has_value());

    auto dropped = read_from([](Ws& ws) -> asio::awaitable<void> {
        ws.next_layer().close();
        co_return;
    });
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_FALSE(dropped->has_value());
}

TEST(ReadTunnelMessage, PassesTheWebSocketLayersErrorOn) {
    auto too_big = read_from([](Ws& ws) -> asio::awaitable<void> {
        // Only the head of a binary frame one byte over the limit: the reader refuses it on
        // the length it announces. (The 64 MiB behind it took minutes under wine on a busy
        // machine, written as thousands of small frames.)
        std::array<std::uint8_t, 10> head{0x82, 127};
        const std::uint64_t length = relay_message_limit + 1;
        for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
        co_await asio::async_write(ws.next_layer(), asio::buffer(head), asio::use_awaitable);
        // The client answers with its close frame and then waits for this side to end the
        // connection: read the frame, end sending, read until the client has closed, so that
        // the connection ends in order, not by a reset.
        std::array<char, 256> sink;
        auto& socket = ws.next_layer();
        auto [error, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        while (!error)
            std::tie(error, n) =
                co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    });
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), boost::system::error_code(websocket::error::message_too_big).message());
}

// A large message arrives in many reads (here also in many small frames): the reader grows
// the storage as it goes and keeps exactly the message, byte for byte.
TEST(ReadTunnelMessage, ALargeMessageInManyPiecesArrivesWholeAndExactlySized) {
    std::string payload(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
    const std::string message = "\x23\x00\x00\x00\x09"s + payload;
    for (const bool fragmented : {false, true}) {
        SCOPED_TRACE(fragmented ? "4 KiB frames" : "one frame");
        auto got = read_from([&](Ws& ws) -> asio::awaitable<void> {
            ws.auto_fragment(fragmented);
            ws.write_buffer_bytes(4096);
            co_await send(ws, true, message);
        });
        ASSERT_TRUE(got) << got.error();
        ASSERT_TRUE(*got);
        EXPECT_EQ((*got)->kind, TunnelFrameKind::WsBinary);
        EXPECT_EQ((*got)->stream_id, 9u);
        EXPECT_EQ((*got)->payload.size(), payload.size());
        EXPECT_TRUE((*got)->payload.text() == payload);
    }
}

// --- read_limited_message -------------------------------------------------------------

using LimitedResult = Result<std::optional<LimitedFrame>>;

// The client reads `count` messages under `limit` while `server` writes.
std::vector<LimitedResult> read_limited(std::function<asio::awaitable<void>(Ws&)> server, const PayloadLimit& limit,
                                        std::size_t count) {
    std::vector<LimitedResult> got;
    serve(
        std::move(server),
        [&](Ws& ws) -> asio::awaitable<void> {
            std::vector<char> scratch;
            for (std::size_t i = 0; i < count; ++i) got.push_back(co_await read_limited_message(ws, limit, scratch));
        },
        true);
    return got;
}

std::string frame_bytes(std::uint8_t kind, std::uint32_t stream, std::string payload) {
    std::string out{static_cast<char>(kind), static_cast<char>(stream >> 24), static_cast<char>(stream >> 16),
                    static_cast<char>(stream >> 8), static_cast<char>(stream)};
    return out + payload;
}

// A payload above the limit of its kind and stream is read to its end and dropped, whole
// WebSocket frame or many pieces, and the next message comes as it was sent; one within the
// limit (also one without any) arrives byte for byte. The limit is asked with the frame's
// kind and stream.
TEST(ReadLimitedMessage, DropsAPayloadAboveItsLimitAndGoesOnWithTheNext) {
    std::string large(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
    for (const bool fragmented : {false, true}) {
        SCOPED_TRACE(fragmented ? "4 KiB frames" : "one frame");
        std::vector<std::pair<TunnelFrameKind, std::uint32_t>> asked;
        const PayloadLimit limit = [&](TunnelFrameKind kind, std::uint32_t stream) -> std::size_t {
            asked.emplace_back(kind, stream);
            if (kind == TunnelFrameKind::WsBinary) return stream == 9 ? large.size() : static_cast<std::size_t>(-1);
            return 1000;
        };
        auto got = read_limited(
            [&](Ws& ws) -> asio::awaitable<void> {
                ws.auto_fragment(fragmented);
                ws.write_buffer_bytes(4096);
                co_await send(ws, true, frame_bytes(0x01, 0, std::string(1001, '{')));  // one byte over
                co_await send(ws, true, frame_bytes(0x01, 0, std::string(1000, '{')));  // just within
                co_await send(ws, true, frame_bytes(0x12, 7, large));                   // far over
                co_await send(ws, true, frame_bytes(0x23, 9, large));                   // its own limit
                co_await send(ws, true, frame_bytes(0x23, 11, large));                  // no limit
                co_await send(ws, true, frame_bytes(0x13, 7, ""));                      // no payload
            },
            limit, 6);
        ASSERT_EQ(got.size(), 6u);
        for (auto& r : got) ASSERT_TRUE(r && *r) << (r ? "none" : r.error());
        EXPECT_EQ((*got[0])->dropped, 1001u);
        EXPECT_TRUE((*got[0])->frame.payload.empty());
        EXPECT_EQ((*got[0])->frame.kind, TunnelFrameKind::Control);
        EXPECT_EQ((*got[1])->dropped, 0u);
        EXPECT_EQ((*got[1])->frame.payload.text(), std::string(1000, '{'));
        EXPECT_EQ((*got[2])->dropped, large.size());
        EXPECT_EQ((*got[2])->frame, (TunnelFrame{TunnelFrameKind::HttpBody, 7, SharedBytes()}));
        for (const std::size_t i : {3, 4}) {
            EXPECT_EQ((*got[i])->dropped, 0u);
            EXPECT_EQ((*got[i])->frame.kind, TunnelFrameKind::WsBinary);
            EXPECT_TRUE((*got[i])->frame.payload.text() == large);
        }
        EXPECT_EQ((*got[5])->frame, (TunnelFrame{TunnelFrameKind::HttpEnd, 7, SharedBytes()}));
        // A frame without payload has nothing to keep: the limit is not asked for it.
        EXPECT_EQ(asked, (std::vector<std::pair<TunnelFrameKind, std::uint32_t>>{{TunnelFrameKind::Control, 0},
                                                                                 {TunnelFrameKind::Control, 0},
                                                                                 {TunnelFrameKind::HttpBody, 7},
                                                                                 {TunnelFrameKind::WsBinary, 9},
                                                                                 {TunnelFrameKind::WsBinary, 11}}));
    }
}

// A text message and a malformed frame are read to their end before their error: the
// connection stays in step, and what follows is read as sent.
TEST(ReadLimitedMessage, RefusesTextAndMalformedFramesAfterReadingThemThrough) {
    const PayloadLimit none = [](TunnelFrameKind, std::uint32_t) -> std::size_t { return 0; };
    auto got = read_limited(
        [](Ws& ws) -> asio::awaitable<void> {
            co_await send(ws, false, frame_bytes(0x22, 1, std::string(200000, 'x')));
            co_await send(ws, true, "\x99\x00\x00"s);
            co_await send(ws, true, frame_bytes(0x05, 1, std::string(200000, 'x')));
            co_await send(ws, true, frame_bytes(0x14, 3, "stream failed"));
        },
        none, 4);
    ASSERT_EQ(got.size(), 4u);
    ASSERT_FALSE(got[0]);
    EXPECT_EQ(got[0].error(), "unexpected text frame on binary tunnel");
    ASSERT_FALSE(got[1]);
    EXPECT_EQ(got[1].error(), "tunnel frame too short: 3 bytes (need at least 5)");
    ASSERT_FALSE(got[2]);
    EXPECT_EQ(got[2].error(), "unknown tunnel frame kind: 0x05");
    ASSERT_TRUE(got[3] && *got[3]);
    EXPECT_EQ((*got[3])->frame, (TunnelFrame{TunnelFrameKind::StreamError, 3, SharedBytes()}));
    EXPECT_EQ((*got[3])->dropped, 13u);
}

}  // namespace
}  // namespace nimbra::tunnel
