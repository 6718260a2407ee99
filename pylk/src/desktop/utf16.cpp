#include "desktop/utf16.h"

namespace pylk::desktop {
namespace {

void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

void put_unit(std::vector<std::uint8_t>& out, std::uint32_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// The code point at `at` and its length; a malformed sequence is U+FFFD of length 1.
std::pair<char32_t, std::size_t> next_code_point(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(at);
    if (b0 < 0x80) return {b0, 1};
    std::size_t n;
    char32_t c, min;
    if ((b0 & 0xe0) == 0xc0) n = 2, c = b0 & 0x1f, min = 0x80;
    else if ((b0 & 0xf0) == 0xe0) n = 3, c = b0 & 0x0f, min = 0x800;
    else if ((b0 & 0xf8) == 0xf0) n = 4, c = b0 & 0x07, min = 0x10000;
    else return {0xfffd, 1};
    if (at + n > s.size()) return {0xfffd, 1};
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) return {0xfffd, 1};
        c = c << 6 | (byte(at + i) & 0x3f);
    }
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return {0xfffd, 1};
    return {c, n};
}

}  // namespace

std::string utf16le_to_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) -> std::uint32_t { return bytes[2 * i] | bytes[2 * i + 1] << 8; };
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t u = unit(i);
        if (u == 0) break;
        if (u >= 0xd800 && u <= 0xdbff && i + 1 < units && unit(i + 1) >= 0xdc00 && unit(i + 1) <= 0xdfff) {
            put_utf8(out, 0x10000 + ((u - 0xd800) << 10) + (unit(i + 1) - 0xdc00));
            ++i;
        } else if (u >= 0xd800 && u <= 0xdfff) {
            put_utf8(out, 0xfffd);
        } else {
            put_utf8(out, u);
        }
    }
    return out;
}

std::vector<std::uint8_t> utf8_to_utf16le(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(2 * text.size() + 2);
    for (std::size_t at = 0; at < text.size();) {
        const auto [c, n] = next_code_point(text, at);
        at += n;
        if (c >= 0x10000) {
            put_unit(out, 0xd800 + ((c - 0x10000) >> 10));
            put_unit(out, 0xdc00 + ((c - 0x10000) & 0x3ff));
        } else {
            put_unit(out, c);
        }
    }
    put_unit(out, 0);
    return out;
}

std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) put_utf8(out, c);
    return out;
}

}  // namespace pylk::desktop
