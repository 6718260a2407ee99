#include "common/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, ValidUtf8) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"Grüße \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"\xC3", false},              // truncated
        {"\xC0\xAF", false},          // overlong "/"
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xFF", false},
        {"a\x80z", false},  // stray continuation byte
    };
    for (const auto& c : cases) EXPECT_EQ(common::is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Text, TrimUnicodeSpace) {
    EXPECT_EQ(common::trim_unicode_space(" \t20\r\n"), "20");
    EXPECT_EQ(common::trim_unicode_space("\xC2\xA0" "5\xE3\x80\x80"), "5");  // NBSP, ideographic space
    EXPECT_EQ(common::trim_unicode_space("\xE2\x80\x83x y\xE2\x80\xA8"), "x y");
    EXPECT_EQ(common::trim_unicode_space("   "), "");
    EXPECT_EQ(common::trim_unicode_space("\xC3\xA9"), "\xC3\xA9");  // é is not space
    EXPECT_EQ(common::trim_unicode_space("\xFF "), "\xFF");         // invalid bytes stay
}

TEST(Text, ConstantTimeEquals) {
    EXPECT_TRUE(common::constant_time_equals("secret", "secret"));
    EXPECT_FALSE(common::constant_time_equals("secret", "secreT"));
    EXPECT_FALSE(common::constant_time_equals("secret", "secret1"));
    EXPECT_TRUE(common::constant_time_equals("", ""));
}

TEST(Text, AsciiCase) {
    EXPECT_TRUE(common::iequals_ascii("BeArEr", "bearer"));
    EXPECT_FALSE(common::iequals_ascii("bearer", "bearer "));
    EXPECT_EQ(common::to_lower_ascii("ICO\xC3\x89"), "ico\xC3\x89");
}

}  // namespace
