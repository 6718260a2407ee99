#include "common/json.h"

#include "common/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace common::json {

bool operator==(const Value& a, const Value& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Kind::null:
            return true;
        case Kind::boolean:
            return a.boolean == b.boolean;
        case Kind::unsigned_integer:
            return a.unsigned_integer == b.unsigned_integer;
        case Kind::negative_integer:
            return a.negative_integer == b.negative_integer;
        case Kind::floating:
            return std::memcmp(&a.floating, &b.floating, sizeof(double)) == 0;
        case Kind::string:
            return a.text == b.text;
        case Kind::array:
            return a.items == b.items;
        case Kind::object:
            return a.members == b.members;
    }
    return false;
}

namespace {

// A fault found while scanning; `consumed` is the count of bytes read, the offending one included.
struct ScanError {
    const char* message;
    std::size_t consumed;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
public:
    explicit Scanner(std::string_view text) : t_(text) {}

    Value document() {
        skip_blanks();
        Value v = value(0);
        skip_blanks();
        if (i_ < t_.size()) fail("trailing characters");
        return v;
    }

    Value prefix(std::size_t offset, std::size_t depth) {
        i_ = std::min(offset, t_.size());
        skip_blanks();
        return value(depth);
    }

    std::size_t skip(std::size_t offset, std::size_t depth) {
        keep_ = false;
        (void)prefix(offset, depth);
        return i_;
    }

    ObjectSpans spans(std::size_t offset) {
        i_ = std::min(offset, t_.size());
        skip_blanks();
        if (at_end()) fail_at_end("EOF while parsing a value");
        if (peek() != '{') fail("expected `{`");
        keep_ = false;
        ObjectSpans out;
        members(1, [&](std::string key, std::size_t depth) {
            MemberSpan m{std::move(key), i_, 0};
            (void)value(depth);
            m.end = i_;
            out.members.push_back(std::move(m));
        });
        out.end = i_;
        return out;
    }

private:
    [[noreturn]] void fail(const char* message) { throw ScanError{message, i_ + 1}; }
    [[noreturn]] void fail_at_end(const char* message) { throw ScanError{message, t_.size()}; }

    bool at_end() const { return i_ >= t_.size(); }
    char peek() const { return t_[i_]; }
    void skip_blanks() {
        while (i_ < t_.size() && is_blank(t_[i_])) ++i_;
    }

    Value value(std::size_t depth) {
        if (at_end()) fail_at_end("EOF while parsing a value");
        Value v;
        v.begin = i_;
        switch (peek()) {
            case 'n':
                literal("null");
                break;
            case 't':
                literal("true");
                v.kind = Kind::boolean;
                v.boolean = true;
                break;
            case 'f':
                literal("false");
                v.kind = Kind::boolean;
                break;
            case '"':
                v.kind = Kind::string;
                v.text = string();
                break;
            case '[':
                if (depth + 1 > max_depth) fail("recursion limit exceeded");
                array(v, depth + 1);
                break;
            case '{':
                if (depth + 1 > max_depth) fail("recursion limit exceeded");
                object(v, depth + 1);
                break;
            default:
                if (peek() == '-' || is_digit(peek())) number(v);
                else fail("expected value");
        }
        v.end = i_;
        return v;
    }

    void literal(std::string_view word) {
        for (char c : word) {
            if (at_end()) fail_at_end("EOF while parsing a value");
            if (peek() != c) fail("expected ident");
            ++i_;
        }
    }

    void digits() {
        while (!at_end() && is_digit(peek())) ++i_;
    }
    // At least one digit must follow.
    void required_digits() {
        if (at_end()) fail_at_end("EOF while parsing a value");
        if (!is_digit(peek())) fail("invalid number");
        digits();
    }

    void number(Value& v) {
        const std::size_t start = i_;
        const bool negative = peek() == '-';
        if (negative) ++i_;
        if (at_end()) fail_at_end("EOF while parsing a value");
        if (peek() == '0') {
            ++i_;
            if (!at_end() && is_digit(peek())) fail("invalid number");
        } else {
            required_digits();
        }
        bool integral = true;
        if (!at_end() && peek() == '.') {
            ++i_;
            integral = false;
            required_digits();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++i_;
            integral = false;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
            required_digits();
        }
        const std::string_view literal = t_.substr(start, i_ - start);
        if (integral) {
            const std::string_view magnitude = literal.substr(negative ? 1 : 0);
            std::uint64_t u = 0;
            auto [end, ec] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), u);
            if (ec == std::errc() && end == magnitude.data() + magnitude.size()) {
                if (!negative) {
                    v.kind = Kind::unsigned_integer;
                    v.unsigned_integer = u;
                    return;
                }
                if (u != 0 && u <= (std::uint64_t{1} << 63)) {
                    v.kind = Kind::negative_integer;
                    v.negative_integer = static_cast<std::int64_t>(0 - u);
                    return;
                }
            }
            // -0 and integers beyond 64 bits: floating point, like any other number.
        }
        v.kind = Kind::floating;
        v.floating = to_double(literal, negative);
    }

    double to_double(std::string_view literal, bool negative) {
        double d = 0;
        auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
        if (ec == std::errc()) return d;
        // Out of range: too large is a fault, too small is a zero of the right sign.
        if (decimal_exponent(literal) > 0) {
            i_ = i_ > 0 ? i_ - 1 : 0;
            fail("number out of range");
        }
        return negative ? -0.0 : 0.0;
    }

    // Roughly log10 of the literal's magnitude: positive for values of 1 and more.
    static long long decimal_exponent(std::string_view literal) {
        std::size_t k = literal[0] == '-' ? 1 : 0;
        long long leading = 0;  // digits before the point, from the first non-zero one
        long long zeros_after_point = 0;
        bool seen_nonzero = false, after_point = false;
        for (; k < literal.size() && literal[k] != 'e' && literal[k] != 'E'; ++k) {
            char c = literal[k];
            if (c == '.') {
                after_point = true;
                continue;
            }
            if (c != '0') seen_nonzero = true;
            if (!after_point && seen_nonzero) ++leading;
            if (after_point && !seen_nonzero) ++zeros_after_point;
        }
        long long exponent = 0;
        if (k < literal.size()) {
            ++k;
            bool minus = false;
            if (literal[k] == '+' || literal[k] == '-') minus = literal[k++] == '-';
            for (; k < literal.size(); ++k) exponent = std::min(exponent * 10 + (literal[k] - '0'), 1000000000LL);
            if (minus) exponent = -exponent;
        }
        return exponent + (leading > 0 ? leading : -zeros_after_point);
    }

    unsigned hex4() {
        unsigned cp = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) fail_at_end("EOF while parsing a string");
            int d = hex_digit_value(peek());
            if (d < 0) fail("invalid escape");
            cp = cp * 16 + static_cast<unsigned>(d);
            ++i_;
        }
        return cp;
    }

    std::string string() {
        ++i_;  // the opening quote
        std::string out;
        for (;;) {
            if (at_end()) fail_at_end("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c == '\\') {
                ++i_;
                escape(out);
            } else if (c < 0x20) {
                fail("control character (\\u0000-\\u001F) found while parsing a string");
            } else if (c < 0x80) {
                out += static_cast<char>(c);
                ++i_;
            } else {
                std::size_t len = utf8_sequence_length(t_, i_);
                if (len == 0) fail("invalid unicode code point");
                out.append(t_.substr(i_, len));
                i_ += len;
            }
        }
    }

    void escape(std::string& out) {
        if (at_end()) fail_at_end("EOF while parsing a string");
        const char c = peek();
        ++i_;
        switch (c) {
            case '"':
                out += '"';
                return;
            case '\\':
                out += '\\';
                return;
            case '/':
                out += '/';
                return;
            case 'b':
                out += '\b';
                return;
            case 'f':
                out += '\f';
                return;
            case 'n':
                out += '\n';
                return;
            case 'r':
                out += '\r';
                return;
            case 't':
                out += '\t';
                return;
            case 'u':
                break;
            default:
                --i_;
                fail("invalid escape");
        }
        unsigned cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            --i_;
            fail("lone trailing surrogate in hex escape");
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end() || peek() != '\\' || i_ + 1 >= t_.size() || t_[i_ + 1] != 'u') {
                if (at_end()) fail_at_end("EOF while parsing a string");
                fail("lone leading surrogate in hex escape");
            }
            i_ += 2;
            unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) {
                --i_;
                fail("lone leading surrogate in hex escape");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(cp));
    }

    void array(Value& v, std::size_t depth) {
        v.kind = Kind::array;
        ++i_;
        skip_blanks();
        if (at_end()) fail_at_end("EOF while parsing a list");
        if (peek() == ']') {
            ++i_;
            return;
        }
        for (;;) {
            if (keep_) v.items.push_back(value(depth));
            else (void)value(depth);
            skip_blanks();
            if (at_end()) fail_at_end("EOF while parsing a list");
            if (peek() == ']') {
                ++i_;
                return;
            }
            if (peek() != ',') fail("expected `,` or `]`");
            ++i_;
            skip_blanks();
            if (at_end()) fail_at_end("EOF while parsing a value");
            if (peek() == ']') fail("trailing comma");
        }
    }

    void object(Value& v, std::size_t depth) {
        v.kind = Kind::object;
        members(depth, [&](std::string key, std::size_t d) {
            if (keep_) v.members.push_back(Member{std::move(key), value(d)});
            else (void)value(d);
        });
    }

    // From the opening brace to behind the closing one; `on_member` reads each value.
    template <class OnMember>
    void members(std::size_t depth, OnMember on_member) {
        ++i_;
        skip_blanks();
        if (at_end()) fail_at_end("EOF while parsing an object");
        if (peek() == '}') {
            ++i_;
            return;
        }
        for (;;) {
            if (peek() != '"') fail("key must be a string");
            std::string key = string();
            skip_blanks();
            if (at_end()) fail_at_end("EOF while parsing an object");
            if (peek() != ':') fail("expected `:`");
            ++i_;
            skip_blanks();
            on_member(std::move(key), depth);
            skip_blanks();
            if (at_end()) fail_at_end("EOF while parsing an object");
            if (peek() == '}') {
                ++i_;
                return;
            }
            if (peek() != ',') fail("expected `,` or `}`");
            ++i_;
            skip_blanks();
            if (at_end()) fail_at_end("EOF while parsing a value");
            if (peek() == '}') fail("trailing comma");
        }
    }

    std::string_view t_;
    std::size_t i_ = 0;
    bool keep_ = true;  // false: values are checked and dropped
};

std::string join_words(const std::vector<std::string_view>& words) {
    std::string out;
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (k > 0) out += ", ";
        out += '`';
        out += words[k];
        out += '`';
    }
    return out;
}

}  // namespace

Result<Value> parse(std::string_view text) {
    try {
        return Scanner(text).document();
    } catch (const ScanError& e) {
        return make_error(e.message + at_position(text, e.consumed));
    }
}

std::size_t skip_blanks(std::string_view text, std::size_t offset) {
    while (offset < text.size() && is_blank(text[offset])) ++offset;
    return offset;
}

Result<Value> parse_at(std::string_view text, std::size_t offset, std::size_t depth) {
    try {
        return Scanner(text).prefix(offset, depth);
    } catch (const ScanError& e) {
        return make_error(e.message + at_position(text, e.consumed));
    }
}

Result<std::size_t> skip_at(std::string_view text, std::size_t offset, std::size_t depth) {
    try {
        return Scanner(text).skip(offset, depth);
    } catch (const ScanError& e) {
        return make_error(e.message + at_position(text, e.consumed));
    }
}

Result<ObjectSpans> scan_object(std::string_view text, std::size_t offset) {
    try {
        return Scanner(text).spans(offset);
    } catch (const ScanError& e) {
        return make_error(e.message + at_position(text, e.consumed));
    }
}

Position position_at(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    Position p;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < offset; ++k) {
        if (text[k] == '\n') {
            ++p.line;
            line_start = k + 1;
        }
    }
    p.column = offset - line_start;
    return p;
}

std::string at_position(std::string_view text, std::size_t offset) {
    Position p = position_at(text, offset);
    return fmt::format(" at line {} column {}", p.line, p.column);
}

std::string format_float(double v) {
    std::string s = fmt::format("{}", v);
    if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

namespace {

// At most the first `quoted_value_limit` bytes of an outsider's value, cut where a UTF-8
// character begins, with "…" when something was left out: an error that quotes a value
// must not grow with it (a request line may be a quarter of a mebibyte, and the answer that
// quotes it may sit unread in a peer's window).
std::string quoted_prefix(std::string_view value) {
    if (value.size() <= quoted_value_limit) return std::string(value);
    std::size_t end = quoted_value_limit;
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
    return std::string(value.substr(0, end)) + "\xE2\x80\xA6";  // …
}

}  // namespace

std::string describe(const Value& v) {
    switch (v.kind) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return v.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::unsigned_integer:
            return fmt::format("integer `{}`", v.unsigned_integer);
        case Kind::negative_integer:
            return fmt::format("integer `{}`", v.negative_integer);
        case Kind::floating:
            return fmt::format("floating point `{}`", format_float(v.floating));
        case Kind::string:
            return fmt::format("string \"{}\"", quoted_prefix(v.text));
        case Kind::array:
            return "sequence";
        case Kind::object:
            return "map";
    }
    return "unknown";
}

Error invalid_type(const Value& v, std::string_view expected) {
    return make_error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}
Error invalid_value(const Value& v, std::string_view expected) {
    return make_error(fmt::format("invalid value: {}, expected {}", describe(v), expected));
}
Error missing_field(std::string_view key) { return make_error(fmt::format("missing field `{}`", key)); }
Error duplicate_field(std::string_view key) { return make_error(fmt::format("duplicate field `{}`", key)); }
Error invalid_length(std::size_t length, std::string_view expected) {
    return make_error(fmt::format("invalid length {}, expected {}", length, expected));
}
Error unknown_variant(std::string_view word, const std::vector<std::string_view>& words) {
    return make_error(fmt::format("unknown variant `{}`, expected one of {}", quoted_prefix(word), join_words(words)));
}

void write_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
                else out += ch;
        }
    }
    out += '"';
    return out;
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.first) out_ += ',';
    level.first = false;
    if (layout_ == Layout::pretty) {
        out_ += '\n';
        out_.append(2 * levels_.size(), ' ');
    }
}

Writer& Writer::open(char bracket) {
    before_value();
    out_ += bracket;
    levels_.push_back({});
    return *this;
}

Writer& Writer::close(char bracket) {
    bool empty = levels_.empty() || levels_.back().first;
    if (!levels_.empty()) levels_.pop_back();
    if (layout_ == Layout::pretty && !empty) {
        out_ += '\n';
        out_.append(2 * levels_.size(), ' ');
    }
    out_ += bracket;
    return *this;
}

Writer& Writer::begin_object() { return open('{'); }
Writer& Writer::begin_array() { return open('['); }
Writer& Writer::end_object() { return close('}'); }
Writer& Writer::end_array() { return close(']'); }

Writer& Writer::key(std::string_view k) {
    before_value();
    write_string(out_, k);
    out_ += layout_ == Layout::pretty ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::value(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::signed_value(std::int64_t v) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", v);
    return *this;
}

Writer& Writer::unsigned_value(std::uint64_t v) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", v);
    return *this;
}

Writer& Writer::value(double v) {
    if (!std::isfinite(v)) return null();
    before_value();
    out_ += format_float(v);
    return *this;
}

Writer& Writer::value(std::string_view s) {
    before_value();
    write_string(out_, s);
    return *this;
}

Writer& Writer::raw(std::string_view json) {
    before_value();
    out_ += json;
    return *this;
}

Writer& Writer::value(const Value& v) {
    switch (v.kind) {
        case Kind::null:
            return null();
        case Kind::boolean:
            return value(v.boolean);
        case Kind::unsigned_integer:
            return unsigned_value(v.unsigned_integer);
        case Kind::negative_integer:
            return signed_value(v.negative_integer);
        case Kind::floating:
            return value(v.floating);
        case Kind::string:
            return value(std::string_view(v.text));
        case Kind::array:
            begin_array();
            for (const Value& item : v.items) value(item);
            return end_array();
        case Kind::object:
            begin_object();
            for (const Member& m : v.members) member(m.key, m.value);
            return end_object();
    }
    return *this;
}

std::string to_string(const Value& v, Layout layout) {
    std::string out;
    Writer(out, layout).value(v);
    return out;
}

}  // namespace common::json
