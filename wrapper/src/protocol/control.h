// The control messages that the client and the relay exchange on stream 0, one variant
// per tag word. The order of the variants is the order of the tag words in
// `control_tag_words`, which the reader's "unknown variant" error lists.
#pragma once

#include "protocol/chat_message.h"
#include "device/device.h"
#include "pylk_proc/local_server.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbra::protocol {

using device::DisplayInfo;
using pylk_proc::QualityPreset;

namespace control {
struct Register {
    std::optional<std::string> reconnect_session_id;
    std::optional<std::string> reconnect_token;
    bool read_only = false;
    std::optional<std::string> hostname;
    std::optional<std::string> device_id;
    std::string os;
    std::vector<DisplayInfo> displays;
    std::uint64_t selected_display = 0;
    bool elevated = false;
    bool auto_accept = false;
    std::string client_version;
    std::string os_version;
    std::string username;
    std::string run_mode;
    std::string local_ip;
    QualityPreset quality_preset = QualityPreset::sharp;
    bool operator==(const Register&) const = default;
};
struct Registered {
    std::string session_id;
    std::string session_code;
    std::string reconnect_token;
    std::string viewer_path;
    std::uint64_t ttl_secs = 0;
    bool reattached = false;
    bool operator==(const Registered&) const = default;
};
struct Heartbeat {
    std::uint64_t ts_ms = 0;
    std::optional<bool> read_only;
    std::optional<std::vector<DisplayInfo>> displays;
    std::optional<std::uint64_t> selected_display;
    std::optional<QualityPreset> quality_preset;
    bool operator==(const Heartbeat&) const = default;
};
struct HeartbeatAck {
    std::uint64_t ts_ms = 0;
    bool operator==(const HeartbeatAck&) const = default;
};
struct ViewerCount {
    std::uint64_t active = 0;
    bool operator==(const ViewerCount&) const = default;
};
struct UpdateMode {
    bool read_only = false;
    bool operator==(const UpdateMode&) const = default;
};
struct UpdateAutoAccept {
    bool auto_accept = false;
    bool operator==(const UpdateAutoAccept&) const = default;
};
struct UpdateDisplays {
    std::vector<DisplayInfo> displays;
    std::uint64_t selected_display = 0;
    bool operator==(const UpdateDisplays&) const = default;
};
struct UpdateQuality {
    QualityPreset preset = QualityPreset::sharp;
    bool operator==(const UpdateQuality&) const = default;
};
struct SessionRequest {
    std::string request_id;
    std::string supporter_name;
    std::string supporter_email;
    bool operator==(const SessionRequest&) const = default;
};
struct SessionDecision {
    std::string request_id;
    bool accepted = false;
    bool operator==(const SessionDecision&) const = default;
};
struct DisconnectViewers {
    bool operator==(const DisconnectViewers&) const = default;
};
struct SelectDisplay {
    std::uint64_t index = 0;
    bool operator==(const SelectDisplay&) const = default;
};
struct SelectQuality {
    QualityPreset preset = QualityPreset::sharp;
    bool operator==(const SelectQuality&) const = default;
};
struct RequestElevation {
    bool operator==(const RequestElevation&) const = default;
};
struct TriggerUpdate {
    bool operator==(const TriggerUpdate&) const = default;
};
// The message's fields stand flat beside the tag on the wire.
struct Chat {
    ChatMessage message;
    bool operator==(const Chat&) const = default;
};
struct SendSas {
    bool operator==(const SendSas&) const = default;
};
struct CloseSession {
    bool operator==(const CloseSession&) const = default;
};
struct Terminate {
    std::string reason;
    bool operator==(const Terminate&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
}  // namespace control

using ControlMsg =
    std::variant<control::Register, control::Registered, control::Heartbeat, control::HeartbeatAck,
                 control::ViewerCount, control::UpdateMode, control::UpdateAutoAccept, control::UpdateDisplays,
                 control::UpdateQuality, control::SessionRequest, control::SessionDecision,
                 control::DisconnectViewers, control::SelectDisplay, control::SelectQuality,
                 control::RequestElevation, control::TriggerUpdate, control::Chat, control::SendSas,
                 control::CloseSession, control::Terminate, control::Error>;

// The tag words on the wire and the names of the diagnostic form, by variant index.
inline constexpr std::array<std::string_view, 21> control_tag_words = {
    "register",       "registered",       "heartbeat",         "heartbeat_ack",     "viewer_count",
    "update_mode",    "update_auto_accept", "update_displays", "update_quality",    "session_request",
    "session_decision", "disconnect_viewers", "select_display", "select_quality",   "request_elevation",
    "trigger_update", "chat",             "send_sas",          "close_session",     "terminate",
    "error"};
inline constexpr std::array<std::string_view, 21> control_names = {
    "Register",        "Registered",        "Heartbeat",     "HeartbeatAck",     "ViewerCount",
    "UpdateMode",      "UpdateAutoAccept",  "UpdateDisplays", "UpdateQuality",   "SessionRequest",
    "SessionDecision", "DisconnectViewers", "SelectDisplay", "SelectQuality",    "RequestElevation",
    "TriggerUpdate",   "Chat",              "SendSas",       "CloseSession",     "Terminate",
    "Error"};
static_assert(std::variant_size_v<ControlMsg> == control_tag_words.size());

}  // namespace nimbra::protocol
