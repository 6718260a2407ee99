#include "common/base64.h"

#include "common/text.h"

#include <cstdint>
#include <fmt/format.h>

namespace common {

Result<std::string> decode_base64_canonical(std::string_view text) {
    if (text.size() % 4 != 0) return make_error(fmt::format("Base64 length {} is not a multiple of 4", text.size()));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                if (!last || k < 2) return make_error(fmt::format("misplaced Base64 padding at offset {}", i + k));
                v[k] = 0;
                ++padding;
            } else {
                if (padding) return make_error(fmt::format("Base64 data after padding at offset {}", i + k));
                v[k] = base64_digit_value(c);
                if (v[k] < 0)
                    return make_error(fmt::format("invalid Base64 character 0x{:02x} at offset {}",
                                                  static_cast<unsigned char>(c), i + k));
            }
        }
        const std::uint32_t group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        if ((padding == 2 && (v[1] & 0x0F) != 0) || (padding == 1 && (v[2] & 0x03) != 0))
            return make_error("unused Base64 bits are not zero");
        out.push_back(static_cast<char>((group >> 16) & 0xFF));
        if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
    }
    return out;
}

std::string encode_base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
    }
    if (bytes.size() - i == 1) {
        const std::uint32_t v = at(i) << 16;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace common
