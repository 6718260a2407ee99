#include "tunnel/frame.h"

#include "common/text.h"

#include <fmt/format.h>

namespace nimbra::tunnel {

namespace json = common::json;

namespace {

bool is_frame_kind(std::uint8_t b) { return b == 0x01 || (b >= 0x10 && b <= 0x14) || (b >= 0x20 && b <= 0x24); }

}  // namespace

Result<TunnelFrame> parse_frame_header(std::string message) {
    return parse_frame_header(SharedBytes(std::move(message)));
}

Result<TunnelFrame> parse_frame_header(SharedBytes message) {
    if (message.size() < frame_header_size)
        return common::make_error(
            fmt::format("tunnel frame too short: {} bytes (need at least {})", message.size(), frame_header_size));
    const std::uint8_t* b = message.data();
    if (!is_frame_kind(b[0])) return common::make_error(fmt::format("unknown tunnel frame kind: 0x{:02x}", b[0]));
    TunnelFrame frame;
    frame.kind = static_cast<TunnelFrameKind>(b[0]);
    frame.stream_id = std::uint32_t{b[1]} << 24 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 8 | b[4];
    frame.payload = message.from(frame_header_size);
    return frame;
}

std::array<char, frame_header_size> frame_header(const TunnelFrame& frame) {
    return {static_cast<char>(frame.kind), static_cast<char>(frame.stream_id >> 24),
            static_cast<char>(frame.stream_id >> 16), static_cast<char>(frame.stream_id >> 8),
            static_cast<char>(frame.stream_id)};
}

std::string encode_frame(const TunnelFrame& frame) {
    const auto header = frame_header(frame);
    // Reserved and appended: the payload is written once, not zeroed first.
    std::string out;
    out.reserve(frame_header_size + frame.payload.size());
    out.append(header.data(), header.size());
    out.append(frame.payload.text());
    return out;
}

Result<TunnelFrame> finish_json_frame(TunnelFrameKind kind, std::uint32_t stream_id, std::string json) {
    if (!common::is_valid_utf8(json))
        return common::make_error("serialize tunnel json payload", "a text is not valid UTF-8");
    return TunnelFrame{kind, stream_id, SharedBytes(std::move(json))};
}

Result<json::ObjectSpans> scan_payload_object(std::string_view payload, std::string_view expected) {
    const std::size_t start = json::skip_blanks(payload, 0);
    if (start < payload.size() && payload[start] == '[') {
        // Not built: only its syntax decides between a syntax error and the wrong type.
        auto end = json::skip_at(payload, start);
        if (!end) return end.error_value();
        json::Value list;
        list.kind = json::Kind::array;
        return json::invalid_type(list, expected);
    }
    if (start >= payload.size() || payload[start] != '{') {
        auto scalar = json::parse_at(payload, start);
        if (!scalar) return scalar.error_value();
        return json::invalid_type(*scalar, expected);
    }
    return json::scan_object(payload, start);
}

Result<void> check_trailing(std::string_view payload, std::size_t end) {
    const std::size_t rest = json::skip_blanks(payload, end);
    if (rest < payload.size()) return common::make_error("trailing characters" + json::at_position(payload, rest + 1));
    return {};
}

}  // namespace nimbra::tunnel
