// The JSON and diagnostic forms that every reflected message shares: its fields written as
// members in order, and the `Name { key: value, … }` text of error messages and logs.
#pragma once

#include "common/json.h"
#include "protocol/reflect.h"

#include <string>
#include <string_view>

namespace nimbra::protocol {

// Writes each field as a member of the object that `w` has open; `write_value(w, value)`
// writes one value.
template <class M, class WriteValue>
void write_fields(common::json::Writer& w, const M& message, WriteValue&& write_value) {
    for_each_field(message, [&](std::string_view key, const auto& value) {
        w.key(key);
        write_value(w, value);
    });
}

// `Name { key: value, key: value }`, or `Name` alone for a message without fields;
// `show(value)` gives one value's text.
template <class M, class Show>
std::string fmt_fields(std::string_view name, const M& message, Show&& show) {
    std::string out(name);
    bool first = true;
    for_each_field(message, [&](std::string_view key, const auto& value) {
        out += first ? " { " : ", ";
        first = false;
        out += key;
        out += ": ";
        out += show(value);
    });
    if (!first) out += " }";
    return out;
}

}  // namespace nimbra::protocol
