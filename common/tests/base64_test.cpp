#include "common/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, CanonicalOnly) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> bytes;  // none: refused
    };
    const Case cases[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"dXNlcjpwYXNz", "user:pass"},
        {"YQ", std::nullopt},        // padding missing
        {"YR==", std::nullopt},      // unused bits set
        {"YWJ=", std::nullopt},      // unused bits set, one padding character
        {"Y===", std::nullopt},      // more padding than a group can have
        {"YQ==YQ==", std::nullopt},  // padding in the middle
        {"YQ=a", std::nullopt},      // data after padding
        {"Y-_=", std::nullopt},      // URL-safe alphabet
        {"YW Jj", std::nullopt},     // a blank inside
        {"YWJj\n", std::nullopt},    // a line break at the end
        {"YWJjZA", std::nullopt},    // 6 characters
    };
    for (const auto& c : cases) {
        auto r = common::decode_base64_canonical(c.text);
        if (c.bytes) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, *c.bytes) << c.text;
        } else {
            EXPECT_FALSE(r) << c.text;
            if (!r) {
                EXPECT_FALSE(r.error().empty());
            }
        }
    }
}

TEST(Base64, EncodingReadsBackForEveryLengthAndByte) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(255 - i));
    for (std::size_t n = 0; n <= bytes.size(); n += 1) {
        const std::string part = bytes.substr(0, n);
        const std::string text = common::encode_base64(part);
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        auto back = common::decode_base64_canonical(text);
        ASSERT_TRUE(back) << n << ": " << back.error();
        EXPECT_EQ(*back, part);
    }
    EXPECT_EQ(common::encode_base64("user:pass"), "dXNlcjpwYXNz");
}

}  // namespace
