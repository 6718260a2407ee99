#include "access/ip_literal.h"

#include "common/text.h"

#include <vector>

namespace pylk::access {
namespace {

// Reads colon-separated hexadecimal groups; an IPv4 tail counts as two groups and is
// allowed only as the last piece when `allow_v4_tail` is set.
std::optional<std::vector<std::uint16_t>> read_groups(std::string_view text, bool allow_v4_tail) {
    std::vector<std::uint16_t> groups;
    if (text.empty()) return groups;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = text.find(':', start);
        std::string_view piece =
            text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        bool last = colon == std::string_view::npos;
        if (last && allow_v4_tail && piece.find('.') != std::string_view::npos) {
            auto v4 = parse_ipv4(piece);
            if (!v4) return std::nullopt;
            groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
            groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
            return groups;
        }
        if (piece.empty() || piece.size() > 4) return std::nullopt;
        unsigned value = 0;
        for (char c : piece) {
            int h = common::hex_digit_value(c);
            if (h < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(h);
        }
        groups.push_back(static_cast<std::uint16_t>(value));
        if (last) return groups;
        start = colon + 1;
    }
}

}  // namespace

std::optional<Ipv4Bytes> parse_ipv4(std::string_view text) {
    Ipv4Bytes out{};
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        std::size_t begin = pos;
        unsigned value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - begin < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        std::size_t digits = pos - begin;
        if (digits == 0 || value > 255 || (digits > 1 && text[begin] == '0')) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return out;
}

std::optional<Ipv6Bytes> parse_ipv6(std::string_view text) {
    std::vector<std::uint16_t> head, tail;
    auto gap = text.find("::");
    if (gap == std::string_view::npos) {
        auto groups = read_groups(text, true);
        if (!groups || groups->size() != 8) return std::nullopt;
        head = std::move(*groups);
    } else {
        auto h = read_groups(text.substr(0, gap), false);
        auto t = read_groups(text.substr(gap + 2), true);
        // A second "::" shows up as an empty group in one of the halves.
        if (!h || !t || h->size() + t->size() > 7) return std::nullopt;
        head = std::move(*h);
        tail = std::move(*t);
    }
    Ipv6Bytes out{};
    auto put = [&](std::size_t index, std::uint16_t group) {
        out[index * 2] = static_cast<std::uint8_t>(group >> 8);
        out[index * 2 + 1] = static_cast<std::uint8_t>(group & 0xFF);
    };
    for (std::size_t i = 0; i < head.size(); ++i) put(i, head[i]);
    for (std::size_t i = 0; i < tail.size(); ++i) put(8 - tail.size() + i, tail[i]);
    return out;
}

std::optional<std::variant<Ipv4Bytes, Ipv6Bytes>> parse_ip(std::string_view text) {
    if (auto v4 = parse_ipv4(text)) return *v4;
    if (auto v6 = parse_ipv6(text)) return *v6;
    return std::nullopt;
}

}  // namespace pylk::access
