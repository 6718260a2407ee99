#include "common/text.h"

#include "support/hostile_texts.h"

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
    EXPECT_EQ(common::trim_unicode_space("\xC2\xA0"
                                         "5\xE3\x80\x80"),
              "5");  // NBSP, ideographic space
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

// Whether `text` holds anything that moves a terminal's cursor, starts one of its commands,
// reorders the text around it or is no UTF-8: decoded by hand, not with the code under test.
bool shows_as_written(std::string_view text) {
    if (!common::is_valid_utf8(text)) return false;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return false;
        if (b == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;  // U+0080..U+009F
        for (const char* mark : {"\u061C", "\u200E", "\u200F", "\u2028", "\u2029", "\u202A", "\u202B", "\u202C",
                                 "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"})
            if (text.substr(i).starts_with(mark)) return false;
        i += common::utf8_sequence_length(text, i);
    }
    return true;
}

TEST(EscapeControls, NothingHiddenSurvivesAndNothingVisibleIsLost) {
    for (const auto& row : test_support::hostile_texts()) {
        const std::string out = common::escape_controls(row.text);
        EXPECT_TRUE(shows_as_written(out)) << row.what << ": " << out;
        EXPECT_EQ(common::needs_escaping(row.text), out != row.text) << row.what;
        // Escaping escaped text changes nothing: a value escaped where it entered and again
        // in the log reads the same.
        EXPECT_EQ(common::escape_controls(out), out) << row.what;
    }
}

TEST(EscapeControls, EachKindHasItsVisibleForm) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Grüße, Ana-Lena O'Neil \\ C:\\Temp \xF0\x9F\x98\x80 \u05E9\u05DC\u05D5\u05DD",
         "Grüße, Ana-Lena O'Neil \\ C:\\Temp \xF0\x9F\x98\x80 \u05E9\u05DC\u05D5\u05DD"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\x1B[2J", "\\x1B[2J"},
        {std::string("\0\x07\x7F", 3), "\\x00\\x07\\x7F"},
        {"\u009B"
         "2J \u0085",
         "\\u{009B}2J \\u{0085}"},
        {"Ana\u202Efdp.exe", "Ana\\u{202E}fdp.exe"},
        {"\u2066\u2069\u200F\u061C\u2028", "\\u{2066}\\u{2069}\\u{200F}\\u{061C}\\u{2028}"},
        {"a\x9B"
         "b\xC3",
         "a\\x9Bb\\xC3"},                              // no UTF-8: each byte shown
        {"\u200D\u00A0\u200B", "\u200D\u00A0\u200B"},  // joiners and spaces are text, not controls
    };
    for (const auto& c : cases) EXPECT_EQ(common::escape_controls(c.in), c.out) << c.in;
}

TEST(EscapeControls, LineFeedsKeptOnlyWhenAsked) {
    EXPECT_EQ(common::escape_controls("Fehler\nUrsache: x\r\x1B", true), "Fehler\nUrsache: x\\r\\x1B");
    EXPECT_EQ(common::escape_controls("Fehler\nUrsache: x", false), "Fehler\\nUrsache: x");
}

}  // namespace
