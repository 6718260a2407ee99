// One chat line, as the chat list keeps it, the relay carries it and the IPC lists it.
#pragma once

#include "common/json.h"
#include "common/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nimbra::protocol {

struct ChatMessage {
    std::string id;
    std::string sender_role;
    std::string sender_name;
    std::string text;
    std::uint64_t ts_ms = 0;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("id", m.id);
        f("sender_role", m.sender_role);
        f("sender_name", m.sender_name);
        f("text", m.text);
        f("ts_ms", m.ts_ms);
    }
    bool operator==(const ChatMessage&) const = default;
};

// The object with its five members in order, wherever a chat line is written: the relay's
// `chat` message (flat beside its tag), the page's and the IPC's lists.
void write_chat_message(const ChatMessage& message, common::json::Writer& w);
// The members of such an object; others are skipped.
common::Result<ChatMessage> read_chat_message(const std::vector<common::json::Member>& members);
// `ChatMessage { id: "…", sender_role: "…", sender_name: "…", text: "…", ts_ms: 5 }`.
std::string fmt_chat_message(const ChatMessage& message);

}  // namespace nimbra::protocol
