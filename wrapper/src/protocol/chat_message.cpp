#include "protocol/chat_message.h"

#include "common/json_record.h"
#include "protocol/json_fields.h"

#include <string>
#include <type_traits>
#include <vector>

namespace nimbra::protocol {

namespace json = common::json;

void write_chat_message(const ChatMessage& message, json::Writer& w) {
    w.begin_object();
    write_fields(w, message, [](json::Writer& out, const auto& value) { out.value(value); });
    w.end_object();
}

common::Result<ChatMessage> read_chat_message(const std::vector<json::Member>& members) {
    ChatMessage message;
    json::Record r("ChatMessage");
    for_each_field(message,
                   [&](std::string_view key, auto& target) { r.field(key, target, json::Presence::automatic); });
    auto read = r.read_members(members);
    if (!read) return common::make_error(read.error());
    return message;
}

std::string fmt_chat_message(const ChatMessage& message) {
    return fmt_fields("ChatMessage", message, []<class T>(const T& value) {
        if constexpr (std::is_same_v<T, std::string>) return json::debug_quoted(value);
        else return std::to_string(value);
    });
}

}  // namespace nimbra::protocol
