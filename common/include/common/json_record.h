// Building records from a parsed JSON tree with the exact texts our messages promise.
//
// A record reader lists the record's fields in table order, each bound to where its value
// goes, then reads: members may come in any order, unknown keys are skipped, a repeated key
// fails with "duplicate field `{}`" before its value is looked at, the first problem in
// text order wins, and only then is the first missing required field (in table order)
// named by "missing field `{}`". The array form (values by position) is accepted too.
//
//   enum class Level { info, warn, error };
//   inline const json::Words<Level> level_words{"LogLevel", {"info", "warn", "error"}};
//
//   struct Entry { std::uint64_t id = 0; Level level{}; std::optional<std::string> detail;
//                  std::vector<Display> displays; std::uint64_t unread = 0; };
//
//   Result<Entry> read_entry(const json::Value& v) {
//       Entry e;
//       json::Record r("Entry");                       // "expected struct Entry"
//       r.field("id", e.id);                           // required: u64 from a JSON integer >= 0
//       r.field("level", e.level, level_words);        // an enum word (or {"warn":null})
//       r.field("detail", e.detail);                   // std::optional: null or missing reads as absent
//       r.field("displays", e.displays, json::list(read_display));  // nested records by their reader
//       r.field("unread", e.unread, json::defaulted);  // missing: keeps the value already there
//       return r.read(v, std::move(e));
//   }
//
// A custom reader is either `Result<U>(const json::Value&)` or
// `Result<void>(const json::Value&, U&)`. Errors carry no position: they are about the
// tree, not the text.
#pragma once

#include "common/json.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace common::json {

// The readers of plain values; the texts after "expected" are "a boolean", "a string",
// "u64", "u32", "i32", "i64", "f64" and "a sequence".
Result<void> read_value(const Value& v, bool& out);
Result<void> read_value(const Value& v, std::string& out);
Result<void> read_value(const Value& v, std::uint64_t& out);
Result<void> read_value(const Value& v, std::uint32_t& out);
Result<void> read_value(const Value& v, std::int32_t& out);
Result<void> read_value(const Value& v, std::int64_t& out);
Result<void> read_value(const Value& v, double& out);

template <class T>
auto read_value(const Value& v, std::vector<T>& out) -> decltype(read_value(v, std::declval<T&>()));

// Reads an enum word: a JSON string that is one of `words`, or an object whose only key
// is such a word and whose value is null or an empty object. The result is the word's index.
Result<std::size_t> read_word(const Value& v, const std::vector<std::string_view>& words);

// The words of an enum whose values are 0, 1, 2, ... in the order of the words.
template <class E>
struct Words {
    std::string_view type_name;
    std::vector<std::string_view> words;

    std::string_view word(E e) const {
        auto k = static_cast<std::size_t>(e);
        return k < words.size() ? words[k] : std::string_view();
    }
    Result<E> operator()(const Value& v) const {
        auto k = read_word(v, words);
        if (!k) return k.error_value();
        return static_cast<E>(*k);
    }
};

// How a field behaves when its key is missing (and, in the array form, its element).
enum class Presence {
    automatic,  // required, except that a std::optional field reads as absent when its key is missing
    required,
    defaulted,  // missing key or element: the target keeps the value it had before reading
};
inline constexpr Presence required = Presence::required;
inline constexpr Presence defaulted = Presence::defaulted;

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

struct PlainReader {
    template <class T>
    auto operator()(const Value& v, T& out) const -> decltype(read_value(v, out)) {
        return read_value(v, out);
    }
};

template <class T, class Read>
Result<void> read_into(const Value& v, T& out, const Read& read) {
    if constexpr (std::is_invocable_v<const Read&, const Value&, T&>) {
        return read(v, out);
    } else if constexpr (is_optional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type inner{};
        auto r = read_into(v, inner, read);
        if (!r) return make_error(r.error(), r.cause());
        out = std::move(inner);
        return {};
    } else {
        auto r = read(v);
        if (!r) return r.error_value();
        out = std::move(r).value();
        return {};
    }
}
}  // namespace detail

// A list of values, each read by `read` (a record reader or an enum's `Words`).
template <class Read>
auto list(Read read) {
    return [read](const Value& v, auto& out) -> Result<void> {
        if (!v.is_array()) return invalid_type(v, "a sequence");
        out.clear();
        out.reserve(v.items.size());
        for (const Value& item : v.items) {
            typename std::decay_t<decltype(out)>::value_type element{};
            auto r = detail::read_into(item, element, read);
            if (!r) return r;
            out.push_back(std::move(element));
        }
        return {};
    };
}

template <class T>
auto read_value(const Value& v, std::vector<T>& out) -> decltype(read_value(v, std::declval<T&>())) {
    return list(detail::PlainReader{})(v, out);
}

class Record {
public:
    // `type_name` makes the expected part "struct {type_name}" of the errors about the whole value.
    explicit Record(std::string_view type_name) : expected_("struct " + std::string(type_name)) {}

    // Replaces "struct {type_name}" in the errors (for example "struct variant Op::Set").
    Record& expecting(std::string expected) {
        expected_ = std::move(expected);
        return *this;
    }

    template <class T>
    Record& field(std::string_view key, T& target, Presence presence = Presence::automatic) {
        return field(key, target, detail::PlainReader{}, presence);
    }

    template <class T, class Read>
    Record& field(std::string_view key, T& target, Read read, Presence presence = Presence::automatic) {
        Field f;
        f.key = std::string(key);
        f.defaulted = presence == Presence::defaulted;
        f.absent_when_missing = presence == Presence::automatic && detail::is_optional<T>::value;
        f.read = [&target, read = std::move(read)](const Value& v) { return detail::read_into(v, target, read); };
        fields_.push_back(std::move(f));
        return *this;
    }

    // Reads an object or an array into the bound targets.
    Result<void> read(const Value& v) const;
    // The same, handing `record` (whose fields are the bound targets) back on success.
    template <class T>
    Result<std::decay_t<T>> read(const Value& v, T&& record) const {
        auto r = read(v);
        if (!r) return make_error(r.error(), r.cause());
        return std::decay_t<T>(std::forward<T>(record));
    }

    // The two forms on their own, for readers that take the members or elements apart
    // first (internally tagged unions).
    Result<void> read_members(const std::vector<Member>& members) const;
    Result<void> read_elements(const Value* first, std::size_t count) const;

private:
    struct Field {
        std::string key;
        bool defaulted = false;
        bool absent_when_missing = false;
        std::function<Result<void>(const Value&)> read;
    };
    std::string expected_;
    std::vector<Field> fields_;
};

}  // namespace common::json
