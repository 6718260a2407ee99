// The two messages of the loopback channel between the window and the service's worker:
// the one command a connection carries, and the one reply it gets back.
//
//   std::string line;
//   write_ipc_command(IpcCommand{cmd::SetReadOnly{true}}, line);  // {"op":"set_read_only","read_only":true}
//   auto reply = parse_ipc_reply(R"({"kind":"error","message":"Unauthorized"})");
//   describe_ipc_reply(*reply);                                     // Error { message: "Unauthorized" }
//
// Both are internally tagged objects ("op", "kind") whose tag may stand anywhere; the array
// form (tag first, then the fields by position) is read too but never written.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "config/config.h"
#include "protocol/chat_message.h"
#include "controller/records.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbra::service_ipc {

using common::Result;
using config::ClientConfig;
using controller::ChatMessage;
using controller::LogEntry;
using controller::SessionSnapshot;

namespace cmd {
struct GetState { bool operator==(const GetState&) const = default; };
struct GetConfig { bool operator==(const GetConfig&) const = default; };
struct GetLogs { bool operator==(const GetLogs&) const = default; };
struct ClearLogs { bool operator==(const ClearLogs&) const = default; };
struct SetReadOnly {
    bool read_only = false;
    bool operator==(const SetReadOnly&) const = default;
};
struct SetAutoAccept {
    bool auto_accept = false;
    bool operator==(const SetAutoAccept&) const = default;
};
struct SetAudioEnabled {
    bool audio_enabled = false;
    bool operator==(const SetAudioEnabled&) const = default;
};
struct RespondSessionRequest {
    std::string request_id;
    bool accepted = false;
    bool operator==(const RespondSessionRequest&) const = default;
};
struct DisconnectViewers { bool operator==(const DisconnectViewers&) const = default; };
struct SaveServiceConfig {
    ClientConfig config;
    bool operator==(const SaveServiceConfig&) const = default;
};
struct TriggerUpdate { bool operator==(const TriggerUpdate&) const = default; };
struct GetChat { bool operator==(const GetChat&) const = default; };
struct SendChat {
    std::string text;
    bool operator==(const SendChat&) const = default;
};
struct MarkChatRead { bool operator==(const MarkChatRead&) const = default; };
}  // namespace cmd

// In the order of the wire names below; the order fixes the "unknown variant" list.
using IpcCommand = std::variant<cmd::GetState, cmd::GetConfig, cmd::GetLogs, cmd::ClearLogs, cmd::SetReadOnly,
                                cmd::SetAutoAccept, cmd::SetAudioEnabled, cmd::RespondSessionRequest,
                                cmd::DisconnectViewers, cmd::SaveServiceConfig, cmd::TriggerUpdate, cmd::GetChat,
                                cmd::SendChat, cmd::MarkChatRead>;

inline constexpr std::array<std::string_view, 14> ipc_op_names = {
    "get_state",          "get_config",          "get_logs",        "clear_logs",
    "set_read_only",      "set_auto_accept",     "set_audio_enabled", "respond_session_request",
    "disconnect_viewers", "save_service_config", "trigger_update",  "get_chat",
    "send_chat",          "mark_chat_read"};

namespace reply {
struct State {
    // A snapshot is large next to the other kinds; the reply carries it by pointer.
    std::unique_ptr<SessionSnapshot> snapshot;
    friend bool operator==(const State& a, const State& b) {
        if (!a.snapshot || !b.snapshot) return !a.snapshot && !b.snapshot;
        return *a.snapshot == *b.snapshot;
    }
};
struct Logs {
    std::vector<LogEntry> entries;  // newest first
    bool operator==(const Logs&) const = default;
};
struct Chat {
    std::vector<ChatMessage> messages;  // oldest first
    bool operator==(const Chat&) const = default;
};
struct Config {
    ClientConfig config;
    bool operator==(const Config&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
}  // namespace reply

using IpcReply = std::variant<reply::State, reply::Logs, reply::Chat, reply::Config, reply::Error>;

inline constexpr std::array<std::string_view, 5> ipc_reply_kinds = {"state", "logs", "chat", "config", "error"};

IpcReply state_reply(SessionSnapshot snapshot);
IpcReply error_reply(std::string message);

// Appends the compact JSON object; no line end.
void write_ipc_command(const IpcCommand& command, std::string& out);
void write_ipc_reply(const IpcReply& reply, std::string& out);

// A fault of a reader, and whether it was found while the text was scanned (it then
// carries its position) or afterwards, while the variant was built from what the scan
// set aside (it then carries none, and a caller that reads a larger message may add one).
struct ReadFault {
    std::string message;
    bool positioned = true;
};
template <class T>
using ReadResult = std::variant<T, ReadFault>;

// `value` is a value parsed from `text` (its offsets name its place there).
ReadResult<IpcCommand> read_ipc_command(std::string_view text, const common::json::Value& value);
ReadResult<IpcReply> read_ipc_reply(std::string_view text, const common::json::Value& value);

// The offset just behind the key of the member whose value begins at `value_begin` in
// `text`: where a reader that refuses a repeated key stops.
std::size_t key_end(std::string_view text, std::size_t value_begin);

// One whole reply line: the reply, then only white space (the line feed included).
Result<IpcReply> parse_ipc_reply(std::string_view text);

// One line of debug text: Error { message: "Unauthorized" }, Logs { entries: [] }.
std::string describe_ipc_reply(const IpcReply& reply);

}  // namespace nimbra::service_ipc
