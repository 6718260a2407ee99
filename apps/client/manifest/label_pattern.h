// Shell-style wildcard patterns for window and webview labels, our own since not every
// platform we build for has fnmatch.
//
//   `*`      any run of characters, the empty one included
//   `?`      exactly one character
//   `[...]`  one character of the class: single characters and ranges `a-z`; `!` or `^`
//            first negates it; `]` first and `-` first or last stand for themselves
//
// Characters are UTF-8 code points; everything else matches itself, case included. There
// is no escape character: `[*]` matches a star.
//
//   auto main = LabelPattern::compile("main");       // matches "main" only
//   auto any = LabelPattern::compile("panel-[0-9]*"); // "panel-1", "panel-42x"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace nimbra::manifest {

class LabelPattern {
public:
    // Fails on an unclosed `[` (`[]` and `[!]` open a class that `]` does not end), a
    // reversed range or invalid UTF-8.
    static common::Result<LabelPattern> compile(std::string_view pattern);

    bool matches(std::string_view label) const;

    const std::string& text() const { return text_; }

    // Two patterns are equal when compiled from the same text.
    bool operator==(const LabelPattern& other) const { return text_ == other.text_; }

    struct Range {
        char32_t first;
        char32_t last;
    };
    struct Token {
        enum class Kind : std::uint8_t { literal, any_one, any_run, char_class };
        Kind kind = Kind::literal;
        char32_t literal = 0;
        bool negated = false;
        std::vector<Range> ranges;
    };

private:
    LabelPattern() = default;
    bool token_matches(const Token& token, char32_t c) const;

    std::string text_;
    std::vector<Token> tokens_;
};

}  // namespace nimbra::manifest
