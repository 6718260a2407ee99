// The control messages that the client and the relay exchange on stream 0, one variant
// per tag word, each with its fields in written order. The order of the variants is the
// order of the tag words in `control_tag_words`, which the reader's "unknown variant" error
// lists.
#pragma once

#include "protocol/chat_message.h"
#include "protocol/reflect.h"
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
    static constexpr std::string_view tag = "register", name = "Register";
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
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("reconnect_session_id", m.reconnect_session_id);
        f("reconnect_token", m.reconnect_token);
        f("read_only", m.read_only);
        f("hostname", m.hostname);
        f("device_id", m.device_id);
        f("os", m.os);
        f("displays", m.displays);
        f("selected_display", m.selected_display);
        f("elevated", m.elevated);
        f("auto_accept", m.auto_accept);
        f("client_version", m.client_version);
        f("os_version", m.os_version);
        f("username", m.username);
        f("run_mode", m.run_mode);
        f("local_ip", m.local_ip);
        f("quality_preset", m.quality_preset);
    }
    bool operator==(const Register&) const = default;
};
struct Registered {
    static constexpr std::string_view tag = "registered", name = "Registered";
    std::string session_id;
    std::string session_code;
    std::string reconnect_token;
    std::string viewer_path;
    std::uint64_t ttl_secs = 0;
    bool reattached = false;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("session_id", m.session_id);
        f("session_code", m.session_code);
        f("reconnect_token", m.reconnect_token);
        f("viewer_path", m.viewer_path);
        f("ttl_secs", m.ttl_secs);
        f("reattached", m.reattached);
    }
    bool operator==(const Registered&) const = default;
};
struct Heartbeat {
    static constexpr std::string_view tag = "heartbeat", name = "Heartbeat";
    std::uint64_t ts_ms = 0;
    std::optional<bool> read_only;
    std::optional<std::vector<DisplayInfo>> displays;
    std::optional<std::uint64_t> selected_display;
    std::optional<QualityPreset> quality_preset;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("ts_ms", m.ts_ms);
        f("read_only", m.read_only);
        f("displays", m.displays);
        f("selected_display", m.selected_display);
        f("quality_preset", m.quality_preset);
    }
    bool operator==(const Heartbeat&) const = default;
};
struct HeartbeatAck {
    static constexpr std::string_view tag = "heartbeat_ack", name = "HeartbeatAck";
    std::uint64_t ts_ms = 0;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("ts_ms", m.ts_ms);
    }
    bool operator==(const HeartbeatAck&) const = default;
};
struct ViewerCount {
    static constexpr std::string_view tag = "viewer_count", name = "ViewerCount";
    std::uint64_t active = 0;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("active", m.active);
    }
    bool operator==(const ViewerCount&) const = default;
};
struct UpdateMode {
    static constexpr std::string_view tag = "update_mode", name = "UpdateMode";
    bool read_only = false;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("read_only", m.read_only);
    }
    bool operator==(const UpdateMode&) const = default;
};
struct UpdateAutoAccept {
    static constexpr std::string_view tag = "update_auto_accept", name = "UpdateAutoAccept";
    bool auto_accept = false;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("auto_accept", m.auto_accept);
    }
    bool operator==(const UpdateAutoAccept&) const = default;
};
struct UpdateDisplays {
    static constexpr std::string_view tag = "update_displays", name = "UpdateDisplays";
    std::vector<DisplayInfo> displays;
    std::uint64_t selected_display = 0;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("displays", m.displays);
        f("selected_display", m.selected_display);
    }
    bool operator==(const UpdateDisplays&) const = default;
};
struct UpdateQuality {
    static constexpr std::string_view tag = "update_quality", name = "UpdateQuality";
    QualityPreset preset = QualityPreset::sharp;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("preset", m.preset);
    }
    bool operator==(const UpdateQuality&) const = default;
};
struct SessionRequest {
    static constexpr std::string_view tag = "session_request", name = "SessionRequest";
    std::string request_id;
    std::string supporter_name;
    std::string supporter_email;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("request_id", m.request_id);
        f("supporter_name", m.supporter_name);
        f("supporter_email", m.supporter_email);
    }
    bool operator==(const SessionRequest&) const = default;
};
struct SessionDecision {
    static constexpr std::string_view tag = "session_decision", name = "SessionDecision";
    std::string request_id;
    bool accepted = false;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("request_id", m.request_id);
        f("accepted", m.accepted);
    }
    bool operator==(const SessionDecision&) const = default;
};
struct DisconnectViewers {
    static constexpr std::string_view tag = "disconnect_viewers", name = "DisconnectViewers";
    bool operator==(const DisconnectViewers&) const = default;
};
struct SelectDisplay {
    static constexpr std::string_view tag = "select_display", name = "SelectDisplay";
    std::uint64_t index = 0;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("index", m.index);
    }
    bool operator==(const SelectDisplay&) const = default;
};
struct SelectQuality {
    static constexpr std::string_view tag = "select_quality", name = "SelectQuality";
    QualityPreset preset = QualityPreset::sharp;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("preset", m.preset);
    }
    bool operator==(const SelectQuality&) const = default;
};
struct RequestElevation {
    static constexpr std::string_view tag = "request_elevation", name = "RequestElevation";
    bool operator==(const RequestElevation&) const = default;
};
struct TriggerUpdate {
    static constexpr std::string_view tag = "trigger_update", name = "TriggerUpdate";
    bool operator==(const TriggerUpdate&) const = default;
};
// The message's fields stand flat beside the tag on the wire.
struct Chat {
    static constexpr std::string_view tag = "chat", name = "Chat";
    ChatMessage message;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        ChatMessage::fields(m.message, f);
    }
    bool operator==(const Chat&) const = default;
};
struct SendSas {
    static constexpr std::string_view tag = "send_sas", name = "SendSas";
    bool operator==(const SendSas&) const = default;
};
struct CloseSession {
    static constexpr std::string_view tag = "close_session", name = "CloseSession";
    bool operator==(const CloseSession&) const = default;
};
struct Terminate {
    static constexpr std::string_view tag = "terminate", name = "Terminate";
    std::string reason;
    template <class Self, class F>
    static void fields(Self& m, F&& f) {
        f("reason", m.reason);
    }
    bool operator==(const Terminate&) const = default;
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
}  // namespace control

using ControlMsg =
    std::variant<control::Register, control::Registered, control::Heartbeat, control::HeartbeatAck,
                 control::ViewerCount, control::UpdateMode, control::UpdateAutoAccept, control::UpdateDisplays,
                 control::UpdateQuality, control::SessionRequest, control::SessionDecision, control::DisconnectViewers,
                 control::SelectDisplay, control::SelectQuality, control::RequestElevation, control::TriggerUpdate,
                 control::Chat, control::SendSas, control::CloseSession, control::Terminate, control::Error>;

// The tag words on the wire and the names of the diagnostic form, by variant index.
inline constexpr auto control_tag_words = tags<ControlMsg>;
inline constexpr auto control_names = names<ControlMsg>;

}  // namespace nimbra::protocol
