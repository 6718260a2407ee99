#include "manifest/label_pattern.h"

#include <gtest/gtest.h>

namespace nimbra::manifest {
namespace {

TEST(LabelPattern, MatchesTable) {
    struct Row {
        const char* pattern;
        const char* label;
        bool match;
    };
    const Row rows[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main", "", false},
        {"", "", true},
        {"", "x", false},
        {"*", "", true},
        {"*", "anything at all", true},
        {"panel-*", "panel-", true},
        {"panel-*", "panel-42", true},
        {"panel-*", "panel", false},
        {"*-main", "other-main", true},
        {"*-main", "other-main-2", false},
        {"a*b*c", "abc", true},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyycz", false},
        {"a**c", "ac", true},
        {"?", "a", true},
        {"?", "", false},
        {"?", "ab", false},
        {"?", "ä", true},  // one character, two bytes
        {"m?in", "main", true},
        {"m?in", "mn", false},
        {"[abc]", "b", true},
        {"[abc]", "d", false},
        {"[a-c]x", "cx", true},
        {"[a-c]x", "dx", false},
        {"[!a-c]x", "dx", true},
        {"[^a-c]x", "ax", false},
        {"[]]", "]", true},
        {"[!]]", "]", false},
        {"[!]]", "a", true},
        {"[a-]", "-", true},
        {"[-a]", "-", true},
        {"[*]", "*", true},
        {"[*]", "a", false},
        {"[?]", "?", true},
        {"[ä-ö]", "ö", true},
        {"[ä-ö]", "z", false},
        {"window-[0-9][0-9]", "window-07", true},
        {"window-[0-9][0-9]", "window-7", false},
        {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        // An undecodable byte of a label is one character that only `*` and `?` match.
        {"?", "\xff", true},
        {"*", "a\xff", true},
        {"[!a]", "\xff", false},
    };
    for (const Row& row : rows) {
        common::Result<LabelPattern> p = LabelPattern::compile(row.pattern);
        ASSERT_TRUE(p) << row.pattern << ": " << p.error();
        EXPECT_EQ(p->matches(row.label), row.match) << "\"" << row.pattern << "\" against \"" << row.label << "\"";
        EXPECT_EQ(p->text(), row.pattern);
    }
}

TEST(LabelPattern, RefusesBrokenPatterns) {
    struct Row {
        std::string pattern;
        const char* error;
    };
    const Row rows[] = {
        {"main[", "label pattern \"main[\" has an unclosed `[`"},
        {"[abc", "label pattern \"[abc\" has an unclosed `[`"},
        {"[]", "label pattern \"[]\" has an unclosed `[`"},
        {"[!]", "label pattern \"[!]\" has an unclosed `[`"},
        {"[z-a]", "label pattern \"[z-a]\" has a reversed range"},
        {"ma\xffin", "label pattern is not valid UTF-8"},
    };
    for (const Row& row : rows) {
        common::Result<LabelPattern> p = LabelPattern::compile(row.pattern);
        ASSERT_FALSE(p) << row.pattern;
        EXPECT_EQ(p.error(), row.error);
    }
}

TEST(LabelPattern, EqualWhenCompiledFromTheSameText) {
    common::Result<LabelPattern> a = LabelPattern::compile("main");
    common::Result<LabelPattern> b = LabelPattern::compile("main");
    common::Result<LabelPattern> c = LabelPattern::compile("ma*");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, *b);
    EXPECT_FALSE(*a == *c);
}

}  // namespace
}  // namespace nimbra::manifest
