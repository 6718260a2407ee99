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
#include "protocol/reflect.h"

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
struct GetState {
    static constexpr std::string_view tag = "get_state", name = "GetState";
    bool operator==(const GetState&) const = default;
};
struct GetConfig {
    static constexpr std::string_view tag = "get_config", name = "GetConfig";
    bool operator==(const GetConfig&) const = default;
};
struct GetLogs {
    static constexpr std::string_view tag = "get_logs", name = "GetLogs";
    bool operator==(const GetLogs&) const = default;
};
struct ClearLogs {
    static constexpr std::string_view tag = "clear_logs", name = "ClearLogs";
    bool operator==(const ClearLogs&) const = default;
};
struct SetReadOnly {
    static constexpr std::string_view tag = "set_read_only", name = "SetReadOnly";
    bool read_only = false;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("read_only", m.read_only);
    }
    bool operator==(const SetReadOnly&) const = default;
};
struct SetAutoAccept {
    static constexpr std::string_view tag = "set_auto_accept", name = "SetAutoAccept";
    bool auto_accept = false;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("auto_accept", m.auto_accept);
    }
    bool operator==(const SetAutoAccept&) const = default;
};
struct SetAudioEnabled {
    static constexpr std::string_view tag = "set_audio_enabled", name = "SetAudioEnabled";
    bool audio_enabled = false;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("audio_enabled", m.audio_enabled);
    }
    bool operator==(const SetAudioEnabled&) const = default;
};
struct RespondSessionRequest {
    static constexpr std::string_view tag = "respond_session_request", name = "RespondSessionRequest";
    std::string request_id;
    bool accepted = false;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("request_id", m.request_id);
        f("accepted", m.accepted);
    }
    bool operator==(const RespondSessionRequest&) const = default;
};
struct DisconnectViewers {
    static constexpr std::string_view tag = "disconnect_viewers", name = "DisconnectViewers";
    bool operator==(const DisconnectViewers&) const = default;
};
struct SaveServiceConfig {
    static constexpr std::string_view tag = "save_service_config", name = "SaveServiceConfig";
    ClientConfig config;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("config", m.config);
    }
    bool operator==(const SaveServiceConfig&) const = default;
};
struct TriggerUpdate {
    static constexpr std::string_view tag = "trigger_update", name = "TriggerUpdate";
    bool operator==(const TriggerUpdate&) const = default;
};
struct GetChat {
    static constexpr std::string_view tag = "get_chat", name = "GetChat";
    bool operator==(const GetChat&) const = default;
};
struct SendChat {
    static constexpr std::string_view tag = "send_chat", name = "SendChat";
    std::string text;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("text", m.text);
    }
    bool operator==(const SendChat&) const = default;
};
struct MarkChatRead {
    static constexpr std::string_view tag = "mark_chat_read", name = "MarkChatRead";
    bool operator==(const MarkChatRead&) const = default;
};
}  // namespace cmd

// In the order of the wire names; the order fixes the "unknown variant" list.
using IpcCommand =
    std::variant<cmd::GetState, cmd::GetConfig, cmd::GetLogs, cmd::ClearLogs, cmd::SetReadOnly, cmd::SetAutoAccept,
                 cmd::SetAudioEnabled, cmd::RespondSessionRequest, cmd::DisconnectViewers, cmd::SaveServiceConfig,
                 cmd::TriggerUpdate, cmd::GetChat, cmd::SendChat, cmd::MarkChatRead>;

inline constexpr auto ipc_op_names = protocol::tags<IpcCommand>;

namespace reply {
struct State {
    static constexpr std::string_view tag = "state", name = "State";
    // A snapshot is large next to the other kinds; the reply carries it by pointer.
    std::unique_ptr<SessionSnapshot> snapshot;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("snapshot", m.snapshot);
    }
    friend bool operator==(const State& a, const State& b) {
        if (!a.snapshot || !b.snapshot) return !a.snapshot && !b.snapshot;
        return *a.snapshot == *b.snapshot;
    }
};
struct Logs {
    static constexpr std::string_view tag = "logs", name = "Logs";
    std::vector<LogEntry> entries;  // newest first
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("entries", m.entries);
    }
    bool operator==(const Logs&) const = default;
};
struct Chat {
    static constexpr std::string_view tag = "chat", name = "Chat";
    std::vector<ChatMessage> messages;  // oldest first
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("messages", m.messages);
    }
    bool operator==(const Chat&) const = default;
};
struct Config {
    static constexpr std::string_view tag = "config", name = "Config";
    ClientConfig config;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("config", m.config);
    }
    bool operator==(const Config&) const = default;
};
struct Error {
    static constexpr std::string_view tag = "error", name = "Error";
    std::string message;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("message", m.message);
    }
    bool operator==(const Error&) const = default;
};
}  // namespace reply

using IpcReply = std::variant<reply::State, reply::Logs, reply::Chat, reply::Config, reply::Error>;

inline constexpr auto ipc_reply_kinds = protocol::tags<IpcReply>;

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
