// Strict JSON: a reader that keeps what general-purpose libraries throw away (repeated
// keys, the exact class of every number, where each value stood in the text) and says
// precisely what is wrong, and a writer with the escaping our records are written with.
//
// Our messages (IPC, relay, configuration, update manifests) fix their error texts,
// refuse repeated keys and deep nesting, and must tell -0 and 2^64 from integers, so
// the text is first read into a `Value` tree here and the records are then built from
// the tree with the record reader of "common/json_record.h".
//
//   auto tree = common::json::parse(R"({"id":7,"tags":["a"]})");
//   if (!tree) return tree.error_value();   // e.g. "expected `,` or `}` at line 1 column 9"
//   const common::json::Value& v = *tree;   // v.kind == Kind::object, v.members[0].key == "id"
//
//   std::string out;
//   common::json::Writer w(out);             // compact: {"id":7,"name":"Grüße\n"}
//   w.begin_object().member("id", 7u).member("name", "Grüße\n").end_object();
#pragma once

#include "common/result.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::json {

enum class Kind : std::uint8_t {
    null,
    boolean,
    unsigned_integer,  // 0 .. 2^64-1 written without fraction or exponent
    negative_integer,  // -2^63 .. -1 written without fraction or exponent
    floating,          // everything else that is a number, "-0" and out-of-range integers included
    string,
    array,
    object,
};

struct Member;

struct Value {
    Kind kind = Kind::null;
    bool boolean = false;
    std::uint64_t unsigned_integer = 0;
    std::int64_t negative_integer = 0;
    double floating = 0;
    std::string text;             // string: valid UTF-8, escapes resolved
    std::vector<Value> items;     // array
    std::vector<Member> members;  // object: in text order, repeated keys kept
    // Byte offsets of the value's first byte and just past its last byte in the parsed text
    // (0 for values built in memory); `position_at` turns them into line and column.
    std::size_t begin = 0;
    std::size_t end = 0;

    bool is_null() const { return kind == Kind::null; }
    bool is_object() const { return kind == Kind::object; }
    bool is_array() const { return kind == Kind::array; }
    bool is_string() const { return kind == Kind::string; }

    // Same kind and content; offsets are not compared, floating values by bits (-0 != 0).
    friend bool operator==(const Value& a, const Value& b);
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

// Arrays and objects nested deeper than this are refused ("recursion limit exceeded").
inline constexpr std::size_t max_depth = 127;

// Exactly one JSON value, with only space, tab, line feed and carriage return around it.
// A byte-order mark is refused like any other stray byte. Errors name the fault and end
// with " at line {} column {}": the 1-based line and the count of bytes of that line up
// to and including the byte at which reading stopped (the last byte at end of input).
Result<Value> parse(std::string_view text);

// Reading a document piece by piece, for readers that must not build a tree of members
// they will never look at (a large message whose tag decides which members count).
//
//   auto obj = common::json::scan_object(text);          // members as key + byte span
//   for (const auto& m : obj->members) if (m.key == "id") v = parse_at(text, m.begin, 1);
//   if (skip_blanks(text, obj->end) != text.size()) ... // trailing characters, when it suits
//
// The offset of the first byte at or after `offset` that is not a blank.
std::size_t skip_blanks(std::string_view text, std::size_t offset);
// One value at `offset` (blanks before it skipped), standing inside `depth` open levels,
// built into a tree whose offsets are those of `text`; reading stops right behind it.
Result<Value> parse_at(std::string_view text, std::size_t offset, std::size_t depth = 0);
// The same, checking syntax and nesting only; the result is the offset behind the value.
Result<std::size_t> skip_at(std::string_view text, std::size_t offset, std::size_t depth = 0);
struct MemberSpan {
    std::string key;        // escapes resolved
    std::size_t begin = 0;  // the value's bytes in the text, checked but not built
    std::size_t end = 0;
};
struct ObjectSpans {
    std::vector<MemberSpan> members;  // in text order, repeated keys kept
    std::size_t end = 0;              // behind the closing brace
};
// The object at `offset` (blanks before it skipped; the caller has seen its `{`), read
// as the outermost level. Errors are those of `parse`, with their position.
Result<ObjectSpans> scan_object(std::string_view text, std::size_t offset = 0);

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};
// The line and column of the byte before `offset` (so `Value::end` names a value's last byte).
Position position_at(std::string_view text, std::size_t offset);
// " at line {} column {}" for `position_at(text, offset)`.
std::string at_position(std::string_view text, std::size_t offset);

// A string quoted in an error text shows at most this many bytes of it, then "…".
inline constexpr std::size_t quoted_value_limit = 64;

// How an offending value is named in error texts: "null", "boolean `true`", "integer `-3`",
// "floating point `1000.0`", "string \"abc\"", "map", "sequence".
std::string describe(const Value& v);

// The record readers' error texts, for readers that build them themselves.
Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `{word}`, expected one of `a`, `b`, ..." (the word bounded as in describe)
Error unknown_variant(std::string_view word, const std::vector<std::string_view>& words);

// The shortest text that reads back to the same double, always with a "." or an exponent
// so that it reads back as floating point ("1000.0", "-0.0", "1e+300").
std::string format_float(double v);

// Appends `s` as a JSON string: `"` and `\` escaped with a backslash, U+0008, U+0009,
// U+000A, U+000C, U+000D as \b \t \n \f \r, the other characters below U+0020 as \u00xx
// (lower-case hex), everything else (the slash, U+007F, non-ASCII) as its bytes.
void write_string(std::string& out, std::string_view s);

// `s` in double quotes with `"`, `\` and control characters escaped, for the diagnostic
// text forms of records ("Unerwartete Service-Antwort: ...").
std::string debug_quoted(std::string_view s);

enum class Layout {
    compact,  // no white space anywhere
    pretty,   // one member or element per line, indented by two spaces per level, ": " after keys
};

// Appends JSON to a string. Commas, and in the pretty layout line breaks and indentation,
// are placed by the writer; the caller only says what comes next.
class Writer {
public:
    explicit Writer(std::string& out, Layout layout = Layout::compact) : out_(out), layout_(layout) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);

    Writer& null();
    Writer& value(std::nullptr_t) { return null(); }
    Writer& value(bool b);
    template <std::integral T>
    requires(!std::same_as<T, bool>) Writer& value(T v) {
        if constexpr (std::is_signed_v<T>) return signed_value(v);
        else return unsigned_value(v);
    }
    Writer& value(double v);  // non-finite values are written as null
    Writer& value(std::string_view s);
    Writer& value(const char* s) { return value(std::string_view(s)); }
    Writer& value(const std::string& s) { return value(std::string_view(s)); }
    template <class T>
    Writer& value(const std::optional<T>& v) {
        return v ? value(*v) : null();
    }
    Writer& value(const Value& v);
    // Text that is already JSON (a nested record written by its own writer).
    Writer& raw(std::string_view json);

    template <class T>
    Writer& member(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }

private:
    Writer& signed_value(std::int64_t v);
    Writer& unsigned_value(std::uint64_t v);
    void before_value();
    Writer& open(char bracket);
    Writer& close(char bracket);

    struct Level {
        bool first = true;
    };
    std::string& out_;
    Layout layout_;
    std::vector<Level> levels_;
    bool after_key_ = false;
};

// The tree as JSON text.
std::string to_string(const Value& v, Layout layout = Layout::compact);

}  // namespace common::json
