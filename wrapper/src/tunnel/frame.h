// Tunnel frames: one binary WebSocket message to or from the relay is one frame, a kind
// byte, a big-endian stream id and the rest of the message as payload. The JSON payloads
// are read with `parse_tunnel_payload` and written with `json_frame`.
//
//   auto frame = parse_frame_header(std::move(message));   // payload shares `message`
//   auto head = parse_tunnel_payload<HttpRequestHead>(*frame);
//   auto reply = json_frame(TunnelFrameKind::HttpResponse, frame->stream_id, response_head);
//   std::string wire = encode_frame(*reply);
#pragma once

#include "common/json.h"
#include "common/json_record.h"
#include "common/result.h"
#include "tunnel/bytes.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace nimbra::tunnel {

using common::Error;
using common::Result;

enum class TunnelFrameKind : std::uint8_t {
    Control = 0x01,
    HttpRequest = 0x10,
    HttpResponse = 0x11,
    HttpBody = 0x12,
    HttpEnd = 0x13,
    StreamError = 0x14,
    WsOpen = 0x20,
    WsOpened = 0x21,
    WsText = 0x22,
    WsBinary = 0x23,
    WsClose = 0x24,
};

inline constexpr std::size_t frame_header_size = 5;

// A frame is never changed once made; copies share the payload.
struct TunnelFrame {
    TunnelFrameKind kind = TunnelFrameKind::Control;
    std::uint32_t stream_id = 0;
    SharedBytes payload;
    friend bool operator==(const TunnelFrame&, const TunnelFrame&) = default;
};

// Takes the received message over; the payload is the same storage from byte 5 on.
Result<TunnelFrame> parse_frame_header(std::string message);
Result<TunnelFrame> parse_frame_header(SharedBytes message);
// The wire bytes, in one allocation of exactly 5 + payload size bytes.
std::string encode_frame(const TunnelFrame& frame);
// The five bytes in front of the payload: a writer that gathers them with the payload
// sends the same message as `encode_frame` without copying the payload.
std::array<char, frame_header_size> frame_header(const TunnelFrame& frame);

// The error's own message only: what logs, users and peers are shown.
inline const std::string& plain(const Error& e) { return e.message; }
// The message followed by ": " and each cause in turn.
inline std::string alternate(const Error& e) { return e.cause.empty() ? e.message : e.message + ": " + e.cause; }

// Reading a payload: one `PayloadReader<T>` per record type read from the relay.
template <class T>
struct PayloadReader;

template <class T>
Result<T> parse_tunnel_payload(const TunnelFrame& frame) {
    auto r = PayloadReader<T>::read(frame.payload.text());
    if (!r) return common::make_error("deserialize tunnel json payload", alternate(r.error_value()));
    return r;
}

// Finishes a payload written by the JSON writer: text that is not valid UTF-8 would put
// invalid JSON on the wire and is refused with "serialize tunnel json payload".
Result<TunnelFrame> finish_json_frame(TunnelFrameKind kind, std::uint32_t stream_id, std::string json);

// Writing a payload: `write_record(json::Writer&, const T&)` is found by argument lookup.
template <class T>
Result<TunnelFrame> json_frame(TunnelFrameKind kind, std::uint32_t stream_id, const T& record) {
    std::string out;
    common::json::Writer w(out);
    write_record(w, record);
    return finish_json_frame(kind, stream_id, std::move(out));
}

// Pieces of the payload readers: the payload must be one object; its members are kept as
// spans and built only when the record names them, so an unused member of a large message
// never becomes a tree.
Result<common::json::ObjectSpans> scan_payload_object(std::string_view payload, std::string_view expected);
// A field of a record being read: its key, and whether its kind may hold an array or an
// object. A field that cannot gets such a value as a bare shell of the right kind, enough
// for the record reader to refuse it, so that a huge list in a number's place is never built.
struct FieldKey {
    std::string_view name;
    bool takes_containers = false;
};
// The members whose key is one of `keys`, built, in text order; stops after the first key
// of ours that repeats, which the record reader then refuses.
template <class Keys>
Result<std::vector<common::json::Member>> build_members(std::string_view payload,
                                                        const common::json::ObjectSpans& spans, const Keys& keys);
// Only blanks may follow the value.
Result<void> check_trailing(std::string_view payload, std::size_t end);
// All three steps for a plain record: `keys` are the record's fields.
template <class Keys>
Result<void> read_payload_record(std::string_view payload, const common::json::Record& record, const Keys& keys,
                                 std::string_view expected);

template <class Keys>
Result<std::vector<common::json::Member>> build_members(std::string_view payload,
                                                        const common::json::ObjectSpans& spans, const Keys& keys) {
    std::vector<common::json::Member> out;
    std::vector<std::string_view> seen;
    for (const auto& m : spans.members) {
        const FieldKey* field = nullptr;
        for (const FieldKey& k : keys)
            if (k.name == m.key) field = &k;
        if (!field) continue;
        const char first = payload[m.begin];
        if (!field->takes_containers && (first == '[' || first == '{')) {
            common::json::Value shell;
            shell.kind = first == '[' ? common::json::Kind::array : common::json::Kind::object;
            shell.begin = m.begin;
            shell.end = m.end;
            out.push_back({m.key, std::move(shell)});
        } else {
            auto value = common::json::parse_at(payload, m.begin, 1);
            if (!value) return value.error_value();
            out.push_back({m.key, std::move(value).value()});
        }
        bool repeated = false;
        for (std::string_view k : seen) repeated = repeated || k == m.key;
        if (repeated) break;
        seen.push_back(m.key);
    }
    return out;
}

template <class Keys>
Result<void> read_payload_record(std::string_view payload, const common::json::Record& record, const Keys& keys,
                                 std::string_view expected) {
    auto spans = scan_payload_object(payload, expected);
    if (!spans) return spans.error_value();
    auto members = build_members(payload, *spans, keys);
    if (!members) return members.error_value();
    auto read = record.read_members(*members);
    if (!read) return read;
    return check_trailing(payload, spans->end);
}

}  // namespace nimbra::tunnel
