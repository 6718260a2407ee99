#include "service_ipc/messages.h"

#include "common/json_record.h"
#include "protocol/json_fields.h"
#include "controller/forms.h"

#include <fmt/format.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace nimbra::service_ipc {

namespace json = common::json;

namespace {

using protocol::for_each_field;

// ---- writing

void write_value(json::Writer& w, bool v) { w.value(v); }
void write_value(json::Writer& w, const std::string& v) { w.value(v); }
void write_value(json::Writer& w, const ClientConfig& v) {
    w.raw(config::write_client_config(v, json::Layout::compact));
}
void write_value(json::Writer& w, const std::unique_ptr<SessionSnapshot>& v) {
    if (v) controller::write_session_snapshot(w, *v);
    else w.null();
}
void write_value(json::Writer& w, const std::vector<LogEntry>& v) { controller::write_log_entries(w, v); }
void write_value(json::Writer& w, const std::vector<ChatMessage>& v) {
    w.begin_array();
    for (const ChatMessage& m : v) protocol::write_chat_message(m, w);
    w.end_array();
}

template <class Variant>
void write_tagged(const Variant& message, std::string_view tag_key, std::string& out) {
    json::Writer w(out);
    w.begin_object().member(tag_key, protocol::tags<Variant>[message.index()]);
    std::visit(
        [&](const auto& m) {
            protocol::write_fields(w, m, [](json::Writer& to, const auto& value) { write_value(to, value); });
        },
        message);
    w.end_object();
}

// ---- reading

Result<void> read_config_field(const json::Value& v, ClientConfig& out) {
    auto c = config::read_client_config(v);
    if (!c) return common::make_error(c.error());
    out = std::move(c).value();
    return {};
}

Result<void> read_snapshot_field(const json::Value& v, std::unique_ptr<SessionSnapshot>& out) {
    auto s = controller::read_session_snapshot(v);
    if (!s) return common::make_error(s.error());
    out = std::make_unique<SessionSnapshot>(std::move(s).value());
    return {};
}

Result<ChatMessage> read_chat_object(const json::Value& v) {
    if (!v.is_object()) return json::invalid_type(v, "struct ChatMessage");
    return protocol::read_chat_message(v.members);
}

void bind(json::Record& r, std::string_view key, bool& target) { r.field(key, target, json::required); }
void bind(json::Record& r, std::string_view key, std::string& target) { r.field(key, target, json::required); }
void bind(json::Record& r, std::string_view key, ClientConfig& target) {
    r.field(key, target, read_config_field, json::required);
}
void bind(json::Record& r, std::string_view key, std::unique_ptr<SessionSnapshot>& target) {
    r.field(key, target, read_snapshot_field, json::required);
}
void bind(json::Record& r, std::string_view key, std::vector<LogEntry>& target) {
    r.field(key, target, json::list(controller::read_log_entry), json::required);
}
void bind(json::Record& r, std::string_view key, std::vector<ChatMessage>& target) {
    r.field(key, target, json::list(read_chat_object), json::required);
}

ReadFault at(std::string_view text, std::size_t offset, const common::Error& e) {
    return ReadFault{e.message + json::at_position(text, offset), true};
}

struct TaggedType {
    std::string_view tag_key;
    std::string_view type_name;  // IpcCommand, IpcReply
    std::vector<std::string_view> tags;
};

// The variant index that a tag value names.
ReadResult<std::size_t> read_tag_value(std::string_view text, const json::Value& v, const TaggedType& type) {
    if (!v.is_string()) return at(text, v.end, json::invalid_type(v, "variant identifier"));
    for (std::size_t k = 0; k < type.tags.size(); ++k)
        if (type.tags[k] == v.text) return k;
    return at(text, v.end, json::unknown_variant(v.text, type.tags));
}

// The scan: the tag found anywhere (the array form: first), the rest set aside; then the
// variant built from what was set aside.
template <class Variant>
ReadResult<Variant> read_tagged(std::string_view text, const json::Value& value, const TaggedType& type) {
    std::optional<std::size_t> tag;
    std::vector<json::Member> rest;
    const json::Value* elements = nullptr;
    std::size_t element_count = 0;
    if (value.is_object()) {
        for (const json::Member& m : value.members) {
            if (m.key != type.tag_key) {
                rest.push_back(m);
                continue;
            }
            if (tag) return at(text, key_end(text, m.value.begin), json::duplicate_field(type.tag_key));
            auto k = read_tag_value(text, m.value, type);
            if (auto* fault = std::get_if<ReadFault>(&k)) return *fault;
            tag = std::get<std::size_t>(k);
        }
        if (!tag) return at(text, value.end, json::missing_field(type.tag_key));
    } else if (value.is_array()) {
        if (value.items.empty()) return at(text, value.end, json::missing_field(type.tag_key));
        auto k = read_tag_value(text, value.items[0], type);
        if (auto* fault = std::get_if<ReadFault>(&k)) return *fault;
        tag = std::get<std::size_t>(k);
        elements = value.items.data() + 1;
        element_count = value.items.size() - 1;
    } else {
        return at(text, value.end, json::invalid_type(value, fmt::format("internally tagged enum {}", type.type_name)));
    }

    Variant message = protocol::make_alternative<Variant>(*tag);
    auto built = std::visit(
        [&]<class M>(M& m) -> Result<void> {
            const std::string_view variant_name = M::name;
            json::Record r(variant_name);
            r.expecting(fmt::format("struct variant {}::{}", type.type_name, variant_name));
            for_each_field(m, [&](std::string_view key, auto& target) { bind(r, key, target); });
            if (value.is_object()) {
                if constexpr (std::is_empty_v<M>) return {};
                else return r.read_members(rest);
            }
            return r.read_elements(elements, element_count);
        },
        message);
    if (!built) return ReadFault{built.error(), false};
    return message;
}

const TaggedType& command_type() {
    static const TaggedType t{"op", "IpcCommand", {ipc_op_names.begin(), ipc_op_names.end()}};
    return t;
}
const TaggedType& reply_type() {
    static const TaggedType t{"kind", "IpcReply", {ipc_reply_kinds.begin(), ipc_reply_kinds.end()}};
    return t;
}

// ---- debug text

std::string debug_value(const std::string& v) { return json::debug_quoted(v); }
std::string debug_value(const ClientConfig& v) { return config::fmt_client_config(v); }
std::string debug_value(const std::unique_ptr<SessionSnapshot>& v) {
    return v ? controller::fmt_session_snapshot(*v) : "None";
}
template <class T, class F>
std::string debug_list(const std::vector<T>& items, F&& one) {
    std::string out = "[";
    for (std::size_t k = 0; k < items.size(); ++k) out += (k ? ", " : "") + one(items[k]);
    return out + "]";
}
std::string debug_value(const std::vector<LogEntry>& v) { return debug_list(v, controller::fmt_log_entry); }
std::string debug_value(const std::vector<ChatMessage>& v) { return debug_list(v, protocol::fmt_chat_message); }

}  // namespace

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t key_end(std::string_view text, std::size_t value_begin) {
    std::size_t k = std::min(value_begin, text.size());
    while (k > 0 && is_blank(text[k - 1])) --k;
    if (k > 0 && text[k - 1] == ':') --k;
    while (k > 0 && is_blank(text[k - 1])) --k;
    return k;
}

IpcReply state_reply(SessionSnapshot snapshot) {
    return reply::State{std::make_unique<SessionSnapshot>(std::move(snapshot))};
}

IpcReply error_reply(std::string message) { return reply::Error{std::move(message)}; }

void write_ipc_command(const IpcCommand& command, std::string& out) { write_tagged(command, "op", out); }

void write_ipc_reply(const IpcReply& reply, std::string& out) { write_tagged(reply, "kind", out); }

ReadResult<IpcCommand> read_ipc_command(std::string_view text, const json::Value& value) {
    return read_tagged<IpcCommand>(text, value, command_type());
}

ReadResult<IpcReply> read_ipc_reply(std::string_view text, const json::Value& value) {
    return read_tagged<IpcReply>(text, value, reply_type());
}

Result<IpcReply> parse_ipc_reply(std::string_view text) {
    auto value = json::parse_at(text, 0);
    if (!value) return common::make_error(value.error());
    auto reply = read_ipc_reply(text, *value);
    if (auto* fault = std::get_if<ReadFault>(&reply)) return common::make_error(std::move(fault->message));
    const std::size_t rest = json::skip_blanks(text, value->end);
    if (rest < text.size()) return common::make_error("trailing characters" + json::at_position(text, rest + 1));
    return std::move(std::get<IpcReply>(reply));
}

std::string describe_ipc_reply(const IpcReply& reply) {
    return std::visit(
        [](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            return protocol::fmt_fields(M::name, m, [](const auto& value) { return debug_value(value); });
        },
        reply);
}

}  // namespace nimbra::service_ipc
