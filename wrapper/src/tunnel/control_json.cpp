#include "tunnel/control_json.h"

#include "common/json_record.h"
#include "protocol/json_fields.h"
#include "protocol/forms.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

namespace nimbra::tunnel {

namespace json = common::json;

namespace {

using protocol::for_each_field;
using protocol::is_optional;
using protocol::Unwrapped;

// ---- writing

void write_value(json::Writer& w, const std::string& v) { w.value(v); }
void write_value(json::Writer& w, std::uint64_t v) { w.value(v); }
void write_value(json::Writer& w, bool v) { w.value(v); }
void write_value(json::Writer& w, QualityPreset v) { protocol::write_quality_preset(w, v); }
void write_value(json::Writer& w, const std::vector<DisplayInfo>& v) {
    w.begin_array();
    for (const DisplayInfo& d : v) protocol::write_display_info(w, d);
    w.end_array();
}
template <class T>
void write_value(json::Writer& w, const std::optional<T>& v) {
    if (v) write_value(w, *v);
    else w.null();
}

template <class M>
void write_fields(json::Writer& w, const M& m) {
    protocol::write_fields(w, m, [](json::Writer& out, const auto& value) { write_value(out, value); });
}

// ---- reading

// Displays come as objects only: the array form of a record is not taken.
Result<DisplayInfo> read_display_object(const json::Value& v) {
    if (!v.is_object()) return json::invalid_type(v, "struct DisplayInfo");
    return protocol::read_display_info(v);
}

template <class T>
void add_field(json::Record& r, std::string_view name, T& target, json::Presence presence) {
    using Inner = Unwrapped<T>;
    if constexpr (std::is_same_v<Inner, QualityPreset>) r.field(name, target, read_quality_preset, presence);
    else if constexpr (std::is_same_v<Inner, std::vector<DisplayInfo>>)
        r.field(name, target, json::list(read_display_object), presence);
    else r.field(name, target, presence);
}

// Binds the message's fields to `r`; `keys` receives their names.
template <class M>
void bind_fields(json::Record& r, M& m, std::vector<FieldKey>& keys) {
    // Everything in `register` may be left out; the optional members elsewhere read as none.
    constexpr bool all_defaulted = std::is_same_v<M, control::Register>;
    for_each_field(m, [&]<class T>(std::string_view name, T& target) {
        using Inner = Unwrapped<T>;
        // Display lists, and presets in their one-key object form.
        keys.push_back({name, std::is_same_v<Inner, std::vector<DisplayInfo>> || std::is_same_v<Inner, QualityPreset>});
        add_field(r, name, target,
                  all_defaulted && !is_optional<T>::value ? json::defaulted : json::Presence::automatic);
    });
}

std::vector<std::string_view> tag_words() { return {control_tag_words.begin(), control_tag_words.end()}; }

// The tag's value; a list or object is refused without being built.
Result<std::size_t> read_tag(std::string_view payload, const json::MemberSpan& span) {
    const char first = payload[json::skip_blanks(payload, span.begin)];
    if (first == '[' || first == '{') {
        json::Value shape;
        shape.kind = first == '[' ? json::Kind::array : json::Kind::object;
        return json::invalid_type(shape, "variant identifier");
    }
    auto v = json::parse_at(payload, span.begin, 1);
    if (!v) return v.error_value();
    if (!v->is_string()) return json::invalid_type(*v, "variant identifier");
    if (auto k = protocol::tag_index<ControlMsg>(v->text)) return *k;
    return json::unknown_variant(v->text, tag_words());
}

// ---- formatting

std::string fmt_value(const std::string& v) { return json::debug_quoted(v); }
std::string fmt_value(std::uint64_t v) { return std::to_string(v); }
std::string fmt_value(bool v) { return v ? "true" : "false"; }
std::string fmt_value(QualityPreset v) { return std::string(protocol::fmt_quality_preset(v)); }
std::string fmt_value(const std::vector<DisplayInfo>& v) {
    std::string out = "[";
    for (std::size_t k = 0; k < v.size(); ++k) out += (k ? ", " : "") + protocol::fmt_display_info(v[k]);
    return out + "]";
}
template <class T>
std::string fmt_value(const std::optional<T>& v) {
    return v ? "Some(" + fmt_value(*v) + ")" : "None";
}

template <class M>
std::string fmt_braced(std::string_view name, const M& m) {
    return protocol::fmt_fields(name, m, [](const auto& value) { return fmt_value(value); });
}

}  // namespace

void write_record(json::Writer& w, const ControlMsg& message) {
    w.begin_object().member("type", control_tag_words[message.index()]);
    std::visit([&](const auto& m) { write_fields(w, m); }, message);
    w.end_object();
}

Result<TunnelFrame> control_frame(const ControlMsg& message) {
    // The steps of json_frame; argument lookup would not find this writer for a std::variant.
    std::string out;
    json::Writer w(out);
    write_record(w, message);
    return finish_json_frame(TunnelFrameKind::Control, 0, std::move(out));
}

Result<QualityPreset> read_quality_preset(const BufferedContent& value) { return protocol::read_quality_preset(value); }

Result<BufferedContent> read_buffered_content(std::string_view text, std::size_t& position) {
    auto v = json::parse_at(text, position);
    if (v) position = v->end;
    return v;
}

Result<ControlMsg> read_control_msg(std::string_view payload) {
    auto spans = scan_payload_object(payload, "internally tagged enum ControlMsg");
    if (!spans) return spans.error_value();
    std::optional<std::size_t> tag;
    for (const json::MemberSpan& m : spans->members) {
        if (m.key != "type") continue;
        if (tag) return json::duplicate_field("type");
        auto k = read_tag(payload, m);
        if (!k) return k.error_value();
        tag = *k;
    }
    if (!tag) return json::missing_field("type");

    ControlMsg message = protocol::make_alternative<ControlMsg>(*tag);
    auto read = std::visit(
        [&]<class M>(M& m) -> Result<void> {
            json::Record r(control_names[*tag]);
            std::vector<FieldKey> keys;
            bind_fields(r, m, keys);
            if (keys.empty()) return {};
            auto members = build_members(payload, *spans, keys);
            if (!members) return members.error_value();
            if constexpr (std::is_same_v<M, control::Chat>) {
                auto chat = read_chat_message(*members);
                if (!chat) return chat.error_value();
                m.message = std::move(chat).value();
                return {};
            }
            return r.read_members(*members);
        },
        message);
    if (!read) return common::make_error(read.error());
    if (auto trailing = check_trailing(payload, spans->end); !trailing) return common::make_error(trailing.error());
    return message;
}

std::string fmt_control_msg(const ControlMsg& message) {
    const std::string_view name = control_names[message.index()];
    if (const auto* chat = std::get_if<control::Chat>(&message))
        return std::string(name) + "(" + protocol::fmt_chat_message(chat->message) + ")";
    return std::visit([&](const auto& m) { return fmt_braced(name, m); }, message);
}

}  // namespace nimbra::tunnel
