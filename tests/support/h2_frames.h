// HTTP/2 frames written by hand, for clients that must choose exactly what goes out
// and when (streams reset at will, frames sent a byte at a time).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace test_support::h2 {

inline constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string out;
    const auto size = payload.size();
    for (int shift : {16, 8, 0}) out += static_cast<char>(size >> shift);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>(stream >> shift);
    out += payload;
    return out;
}

// An empty SETTINGS frame.
inline std::string settings_frame() { return frame(0x4, 0, 0, {}); }

// A request head as one HEADERS frame (END_HEADERS, and END_STREAM unless a body
// follows), HPACK literals without indexing; `extra` are further headers (lower-case
// names).
inline std::string headers_frame(std::uint32_t stream, std::string_view method, std::string_view path, bool end_stream,
                                 std::initializer_list<std::pair<std::string_view, std::string_view>> extra = {}) {
    std::string block;
    auto literal = [&](std::string_view name, std::string_view value) {
        block += '\0';
        block += static_cast<char>(name.size());
        block += name;
        block += static_cast<char>(value.size());
        block += value;
    };
    literal(":method", method);
    literal(":scheme", "http");
    literal(":path", path);
    literal(":authority", "127.0.0.1");
    for (const auto& [name, value] : extra) literal(name, value);
    return frame(0x1, (end_stream ? 0x1 : 0) | 0x4, stream, block);
}

// A GET as one HEADERS frame.
inline std::string get_frame(std::uint32_t stream, std::string_view path,
                             std::initializer_list<std::pair<std::string_view, std::string_view>> extra = {}) {
    return headers_frame(stream, "GET", path, true, extra);
}

// A DATA frame, the body's last with `end_stream`.
inline std::string data_frame(std::uint32_t stream, std::string_view data, bool end_stream = false) {
    return frame(0x0, end_stream ? 0x1 : 0, stream, data);
}

// WINDOW_UPDATE: `increment` more bytes may come on the stream (0: the connection).
inline std::string window_update_frame(std::uint32_t stream, std::uint32_t increment) {
    std::string payload;
    for (int shift : {24, 16, 8, 0}) payload += static_cast<char>(increment >> shift);
    return frame(0x8, 0, stream, payload);
}

// RST_STREAM with CANCEL.
inline std::string reset_frame(std::uint32_t stream) { return frame(0x3, 0, stream, std::string("\0\0\0\x8", 4)); }

}  // namespace test_support::h2
