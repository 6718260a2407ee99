// One chat line, as the chat list keeps it, the relay carries it and the IPC lists it.
#pragma once

#include <cstdint>
#include <string>

namespace nimbra::protocol {

struct ChatMessage {
    std::string id;
    std::string sender_role;
    std::string sender_name;
    std::string text;
    std::uint64_t ts_ms = 0;
    bool operator==(const ChatMessage&) const = default;
};

}  // namespace nimbra::protocol
