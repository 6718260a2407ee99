#include "manifest/label_pattern.h"

#include <fmt/format.h>

#include "common/text.h"

namespace nimbra::manifest {

namespace {

// Decodes UTF-8 into code points. A byte that starts no well-formed sequence becomes a
// value above U+10FFFF of its own, so that it only ever matches `*` and `?`.
std::vector<char32_t> decode(std::string_view s, bool* valid) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    *valid = true;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = common::utf8_sequence_length(s, i);
        auto byte = static_cast<unsigned char>(s[i]);
        if (len == 0) {
            *valid = false;
            out.push_back(0x110000u + byte);
            ++i;
            continue;
        }
        char32_t c = len == 1 ? byte : byte & (0x7fu >> len);
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3fu);
        out.push_back(c);
        i += len;
    }
    return out;
}

LabelPattern::Token token_of(LabelPattern::Token::Kind kind) {
    LabelPattern::Token t;
    t.kind = kind;
    return t;
}

}  // namespace

common::Result<LabelPattern> LabelPattern::compile(std::string_view pattern) {
    bool valid = false;
    std::vector<char32_t> cps = decode(pattern, &valid);
    if (!valid) return common::make_error(std::string("label pattern is not valid UTF-8"));

    LabelPattern out;
    out.text_ = std::string(pattern);
    for (std::size_t i = 0; i < cps.size(); ++i) {
        char32_t c = cps[i];
        if (c == U'*') {
            // A run of stars is one star.
            if (out.tokens_.empty() || out.tokens_.back().kind != Token::Kind::any_run)
                out.tokens_.push_back(token_of(Token::Kind::any_run));
        } else if (c == U'?') {
            out.tokens_.push_back(token_of(Token::Kind::any_one));
        } else if (c == U'[') {
            Token token = token_of(Token::Kind::char_class);
            std::size_t j = i + 1;
            if (j < cps.size() && (cps[j] == U'!' || cps[j] == U'^')) {
                token.negated = true;
                ++j;
            }
            std::size_t first = j;
            bool closed = false;
            while (j < cps.size()) {
                if (cps[j] == U']' && j != first) {
                    closed = true;
                    break;
                }
                char32_t lo = cps[j];
                if (j + 2 < cps.size() && cps[j + 1] == U'-' && cps[j + 2] != U']') {
                    char32_t hi = cps[j + 2];
                    if (hi < lo)
                        return common::make_error(fmt::format("label pattern \"{}\" has a reversed range", pattern));
                    token.ranges.push_back({lo, hi});
                    j += 3;
                } else {
                    token.ranges.push_back({lo, lo});
                    ++j;
                }
            }
            if (!closed) return common::make_error(fmt::format("label pattern \"{}\" has an unclosed `[`", pattern));
            out.tokens_.push_back(std::move(token));
            i = j;
        } else {
            Token token = token_of(Token::Kind::literal);
            token.literal = c;
            out.tokens_.push_back(std::move(token));
        }
    }
    return out;
}

bool LabelPattern::token_matches(const Token& token, char32_t c) const {
    switch (token.kind) {
        case Token::Kind::literal:
            return token.literal == c;
        case Token::Kind::any_one:
            return true;
        case Token::Kind::char_class: {
            // Undecodable label bytes belong to no class, negated or not.
            if (c > 0x10ffffu) return false;
            bool in = false;
            for (const Range& r : token.ranges) in = in || (r.first <= c && c <= r.last);
            return in != token.negated;
        }
        case Token::Kind::any_run:
            break;
    }
    return false;
}

bool LabelPattern::matches(std::string_view label) const {
    bool valid = false;
    std::vector<char32_t> s = decode(label, &valid);
    // Greedy with one backtrack point, the last star seen: linear in practice and never
    // exponential, whatever the pattern.
    std::size_t p = 0, i = 0;
    std::size_t star = tokens_.size(), star_i = 0;
    while (i < s.size()) {
        if (p < tokens_.size() && tokens_[p].kind == Token::Kind::any_run) {
            star = p++;
            star_i = i;
        } else if (p < tokens_.size() && token_matches(tokens_[p], s[i])) {
            ++p;
            ++i;
        } else if (star != tokens_.size()) {
            p = star + 1;
            i = ++star_i;
        } else {
            return false;
        }
    }
    while (p < tokens_.size() && tokens_[p].kind == Token::Kind::any_run) ++p;
    return p == tokens_.size();
}

}  // namespace nimbra::manifest
