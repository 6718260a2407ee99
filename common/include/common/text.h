// Small text helpers shared by both programs.
#pragma once

#include <string>
#include <string_view>

namespace common {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);
// The length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
// Appends the code point `cp` (at most U+10FFFF) in UTF-8.
void append_utf8(std::string& out, char32_t cp);
// Bytes as UTF-8 text, each maximal invalid subpart replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Text from outside made safe to show on one line or in a log: every control character
// (C0 with TAB, CR and LF, DEL, C1 such as U+009B), every bidirectional formatting
// character (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) and the line and
// paragraph separators are written as visible escapes ("\n", "\x1B", "\u{202E}"); a
// byte that is no part of well-formed UTF-8 becomes "\xNN". Everything else, backslashes
// included, stays as it is. With `keep_line_feeds` a LF stays a line break.
std::string escape_controls(std::string_view text, bool keep_line_feeds = false);
// Whether escape_controls would change `text`.
bool needs_escaping(std::string_view text);

// Removes Unicode white space (the White_Space property: ASCII blanks, tabs and line
// breaks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view s);

// Removes ASCII white space (blank, tab, line feed, form feed, carriage return) from both ends.
std::string_view trim_ascii_space(std::string_view s);

bool iequals_ascii(std::string_view a, std::string_view b);
// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);
// The value of one digit of standard Base64 ("A".."Z", "a".."z", "0".."9", "+", "/"), or -1.
int base64_digit_value(char c);
std::string to_lower_ascii(std::string_view s);

// Compares in time that depends only on the lengths, never on where the texts differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace common
