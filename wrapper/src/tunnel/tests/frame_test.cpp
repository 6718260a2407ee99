#include "tunnel/frame.h"
#include "tunnel/streams.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nimbra::tunnel {
namespace {

using namespace std::string_literals;

struct FrameCase {
    std::string bytes;
    std::optional<std::string> error;  // else the frame below
    TunnelFrameKind kind = TunnelFrameKind::Control;
    std::uint32_t stream_id = 0;
    std::string payload = {};
};

TEST(TunnelFrame, ParsesTheWireLayoutOrRefusesWithTheFixedTexts) {
    const std::string too_short = "tunnel frame too short: ";
    const FrameCase cases[] = {
        {"", too_short + "0 bytes (need at least 5)"},
        {"\x13\x00\x00\x00"s, too_short + "4 bytes (need at least 5)"},
        // The length is judged before the kind.
        {"\x99\x00\x00"s, too_short + "3 bytes (need at least 5)"},
        {"\x00\x00\x00\x00\x01"s, "unknown tunnel frame kind: 0x00"},
        {"\x02\x00\x00\x00\x01"s, "unknown tunnel frame kind: 0x02"},
        {"\x0f\x00\x00\x00\x01"s, "unknown tunnel frame kind: 0x0f"},
        {"\x15\x00\x00\x00\x01"s, "unknown tunnel frame kind: 0x15"},
        {"\x1f\x00\x00\x00\x01{}"s, "unknown tunnel frame kind: 0x1f"},
        {"\x25\x00\x00\x00\x01"s, "unknown tunnel frame kind: 0x25"},
        {"\xab\x00\x00\x00\x01"s, "unknown tunnel frame kind: 0xab"},
        {"\xff\x00\x00\x00\x01"s, "unknown tunnel frame kind: 0xff"},
        {"\x13\x00\x00\x00\x07"s, std::nullopt, TunnelFrameKind::HttpEnd, 7, ""},
        {"\x12\x80\x00\x00\x01xyz"s, std::nullopt, TunnelFrameKind::HttpBody, 2147483649u, "xyz"},
        {"\x14\xff\xff\xff\xff"s, std::nullopt, TunnelFrameKind::StreamError, 4294967295u, ""},
        {"\x23\x00\x00\x01\x02\x61\x62"s, std::nullopt, TunnelFrameKind::WsBinary, 258, "ab"},
        // The payload is not looked at, whatever the kind.
        {"\x01\x00\x00\x00\x00not json"s, std::nullopt, TunnelFrameKind::Control, 0, "not json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        auto frame = parse_frame_header(c.bytes);
        if (c.error) {
            ASSERT_FALSE(frame);
            EXPECT_EQ(frame.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_EQ(frame->kind, c.kind);
        EXPECT_EQ(frame->stream_id, c.stream_id);
        EXPECT_EQ(frame->payload.text(), c.payload);
        EXPECT_EQ(encode_frame(*frame), c.bytes);
    }
}

TEST(TunnelFrame, AcceptsExactlyTheElevenKinds) {
    int accepted = 0;
    for (int b = 0; b < 256; ++b) {
        std::string bytes = {char(b), 0, 0, 0, 9};
        auto frame = parse_frame_header(bytes);
        if (!frame) continue;
        ++accepted;
        EXPECT_EQ(int(frame->kind), b);
        EXPECT_EQ(encode_frame(*frame), bytes);
    }
    EXPECT_EQ(accepted, 11);
}

TEST(TunnelFrame, EncodesAndSharesThePayloadWithoutCopies) {
    TunnelFrame out{TunnelFrameKind::WsBinary, 258, SharedBytes("ab")};
    const std::string wire = encode_frame(out);
    EXPECT_EQ(wire, "\x23\x00\x00\x01\x02\x61\x62"s);
    auto back = parse_frame_header(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, out);

    // A large message: the payload is a view of the received storage, and copies of the
    // frame share it.
    std::string message = "\x22\x00\x00\x00\x05"s + std::string(1 << 20, 'x');
    const char* storage = message.data();
    SharedBytes received(std::move(message));
    auto frame = parse_frame_header(received);
    ASSERT_TRUE(frame);
    EXPECT_EQ(reinterpret_cast<const char*>(frame->payload.data()), storage + 5);
    TunnelFrame copy = *frame;
    EXPECT_TRUE(copy.payload.shares_storage_with(received));
    EXPECT_EQ(encode_frame(copy).size(), (1u << 20) + 5);
}

TEST(TunnelFrame, JsonFrameRefusesTextThatIsNotUtf8) {
    auto ok = ws_opened_frame(3, WsOpenedPayload{"chat\x01\xc3\xa9"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->kind, TunnelFrameKind::WsOpened);
    EXPECT_EQ(ok->stream_id, 3u);
    EXPECT_EQ(ok->payload.text(), "{\"subprotocol\":\"chat\\u0001\xc3\xa9\"}");

    auto bad = ws_opened_frame(3, WsOpenedPayload{"\xc3("});
    ASSERT_FALSE(bad);
    EXPECT_EQ(plain(bad.error_value()), "serialize tunnel json payload");
    EXPECT_EQ(alternate(bad.error_value()), "serialize tunnel json payload: a text is not valid UTF-8");
}

TEST(TunnelFrame, PayloadErrorsCarryTheReaderErrorAsTheirCause) {
    TunnelFrame frame{TunnelFrameKind::WsClose, 1, SharedBytes("{\"code\":1000} x")};
    auto r = parse_tunnel_payload<WsClosePayload>(frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(plain(r.error_value()), "deserialize tunnel json payload");
    EXPECT_EQ(alternate(r.error_value()), "deserialize tunnel json payload: trailing characters at line 1 column 15");
}

}  // namespace
}  // namespace nimbra::tunnel
