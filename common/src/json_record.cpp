#include "common/json_record.h"

#include <fmt/format.h>

#include <limits>

namespace common::json {
namespace {

// An integer of the tree as a signed 128-bit value, or nothing for other kinds.
std::optional<__int128> integer_of(const Value& v) {
    if (v.kind == Kind::unsigned_integer) return static_cast<__int128>(v.unsigned_integer);
    if (v.kind == Kind::negative_integer) return static_cast<__int128>(v.negative_integer);
    return std::nullopt;
}

template <class T>
Result<void> read_integer(const Value& v, T& out, std::string_view expected) {
    auto n = integer_of(v);
    if (!n) return invalid_type(v, expected);
    if (*n < static_cast<__int128>(std::numeric_limits<T>::min()) ||
        *n > static_cast<__int128>(std::numeric_limits<T>::max()))
        return invalid_value(v, expected);
    out = static_cast<T>(*n);
    return {};
}

}  // namespace

Result<void> read_value(const Value& v, bool& out) {
    if (v.kind != Kind::boolean) return invalid_type(v, "a boolean");
    out = v.boolean;
    return {};
}

Result<void> read_value(const Value& v, std::string& out) {
    if (v.kind != Kind::string) return invalid_type(v, "a string");
    out = v.text;
    return {};
}

Result<void> read_value(const Value& v, std::uint64_t& out) { return read_integer(v, out, "u64"); }
Result<void> read_value(const Value& v, std::uint32_t& out) { return read_integer(v, out, "u32"); }
Result<void> read_value(const Value& v, std::int32_t& out) { return read_integer(v, out, "i32"); }
Result<void> read_value(const Value& v, std::int64_t& out) { return read_integer(v, out, "i64"); }

Result<void> read_value(const Value& v, double& out) {
    switch (v.kind) {
        case Kind::unsigned_integer:
            out = static_cast<double>(v.unsigned_integer);
            return {};
        case Kind::negative_integer:
            out = static_cast<double>(v.negative_integer);
            return {};
        case Kind::floating:
            out = v.floating;
            return {};
        default:
            return invalid_type(v, "f64");
    }
}

Result<std::size_t> read_word(const Value& v, const std::vector<std::string_view>& words) {
    const std::string* word = nullptr;
    if (v.kind == Kind::string) {
        word = &v.text;
    } else if (v.kind == Kind::object) {
        if (v.members.size() != 1) return invalid_value(v, "map with a single key");
        word = &v.members[0].key;
    } else {
        return invalid_type(v, "variant identifier");
    }
    std::size_t k = 0;
    while (k < words.size() && words[k] != *word) ++k;
    if (k == words.size()) return unknown_variant(*word, words);
    if (v.kind == Kind::object) {
        const Value& unit = v.members[0].value;
        if (!unit.is_null() && !(unit.is_object() && unit.members.empty())) return invalid_type(unit, "unit variant");
    }
    return k;
}

Result<void> Record::read(const Value& v) const {
    if (v.is_object()) return read_members(v.members);
    if (v.is_array()) return read_elements(v.items.data(), v.items.size());
    return invalid_type(v, expected_);
}

Result<void> Record::read_members(const std::vector<Member>& members) const {
    std::vector<bool> seen(fields_.size(), false);
    for (const Member& m : members) {
        std::size_t k = 0;
        while (k < fields_.size() && fields_[k].key != m.key) ++k;
        if (k == fields_.size()) continue;  // not ours: skipped whatever it holds
        if (seen[k]) return duplicate_field(m.key);
        seen[k] = true;
        auto r = fields_[k].read(m.value);
        if (!r) return r;
    }
    for (std::size_t k = 0; k < fields_.size(); ++k) {
        if (seen[k] || fields_[k].defaulted) continue;
        if (fields_[k].absent_when_missing) {
            // The optional reads as absent, as from null.
            (void)fields_[k].read(Value{});
            continue;
        }
        return missing_field(fields_[k].key);
    }
    return {};
}

Result<void> Record::read_elements(const Value* first, std::size_t count) const {
    const std::size_t n = fields_.size();
    for (std::size_t k = 0; k < n; ++k) {
        if (k < count) {
            auto r = fields_[k].read(first[k]);
            if (!r) return r;
        } else if (!fields_[k].defaulted) {
            return invalid_length(k, fmt::format("{} with {} element{}", expected_, n, n == 1 ? "" : "s"));
        }
    }
    if (count > n) return invalid_length(count, fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s"));
    return {};
}

}  // namespace common::json
