// One chat line, as the chat list keeps it and as the relay carries it.
#pragma once

#include <cstdint>
#include <string>

namespace nimbra::controller {

struct ChatMessage {
    std::string id;
    std::string sender_role;
    std::string sender_name;
    std::string text;
    std::uint64_t ts_ms = 0;
    bool operator==(const ChatMessage&) const = default;
};

}  // namespace nimbra::controller
