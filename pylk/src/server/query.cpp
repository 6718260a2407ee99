#include "server/query.h"

#include "common/text.h"

namespace pylk::http {

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        unsigned char b0 = byte(i);
        std::size_t len = 0;
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        }
        std::size_t k = 1;
        if (len) {
            for (; k < len && i + k < s.size(); ++k) {
                unsigned char b = byte(i + k);
                bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
                if (!ok) break;
            }
        }
        if (len && k == len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += len ? k : 1;
        }
    }
    return out;
}

std::string form_decode(std::string_view text) {
    std::string raw;
    raw.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            raw.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && common::hex_digit_value(text[i + 1]) >= 0 &&
                   common::hex_digit_value(text[i + 2]) >= 0) {
            raw.push_back(
                static_cast<char>(common::hex_digit_value(text[i + 1]) * 16 + common::hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            raw.push_back(c);
        }
    }
    return utf8_lossy(raw);
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            out.emplace_back(form_decode(piece), std::string());
        } else {
            out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
        }
    }
    return out;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    std::optional<std::string> found;
    for (auto& [k, v] : parse_query(query))
        if (k == name) found = std::move(v);
    return found;
}

}  // namespace pylk::http
