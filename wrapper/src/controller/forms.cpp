#include "controller/forms.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace nimbra::controller {

std::string_view session_phase_word(SessionPhase phase) {
    switch (phase) {
        case SessionPhase::idle: return "idle";
        case SessionPhase::starting_pylk: return "starting_pylk";
        case SessionPhase::connecting: return "connecting";
        case SessionPhase::connected: return "connected";
        case SessionPhase::reconnecting: return "reconnecting";
        case SessionPhase::stopped: return "stopped";
        case SessionPhase::error: return "error";
    }
    return "idle";
}

std::string_view log_level_word(LogLevel level) {
    switch (level) {
        case LogLevel::info: return "info";
        case LogLevel::warn: return "warn";
        case LogLevel::error: return "error";
    }
    return "info";
}

std::string_view fmt_session_phase(SessionPhase phase) {
    switch (phase) {
        case SessionPhase::idle: return "Idle";
        case SessionPhase::starting_pylk: return "StartingPylk";
        case SessionPhase::connecting: return "Connecting";
        case SessionPhase::connected: return "Connected";
        case SessionPhase::reconnecting: return "Reconnecting";
        case SessionPhase::stopped: return "Stopped";
        case SessionPhase::error: return "Error";
    }
    return "Idle";
}

std::string_view fmt_quality_preset(QualityPreset preset) {
    switch (preset) {
        case QualityPreset::sharp: return "Sharp";
        case QualityPreset::balanced: return "Balanced";
        case QualityPreset::low_bandwidth: return "LowBandwidth";
    }
    return "Sharp";
}

std::string_view fmt_log_level(LogLevel level) {
    switch (level) {
        case LogLevel::info: return "Info";
        case LogLevel::warn: return "Warn";
        case LogLevel::error: return "Error";
    }
    return "Info";
}

namespace {

// The diagnostic form of a string: quoted, with quotes, backslashes and control
// characters escaped; everything else, non-ASCII letters included, as it stands.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string optional_form(const std::optional<std::string>& value) {
    return value ? "Some(" + debug_quoted(*value) + ")" : "None";
}

std::string optional_form(const std::optional<std::uint64_t>& value) {
    return value ? fmt::format("Some({})", *value) : "None";
}

// `Name { key: value, key: value }`.
class Record {
public:
    explicit Record(std::string_view name) : out_(name) { out_ += " {"; }
    Record& field(std::string_view key, std::string_view value) {
        out_ += first_ ? " " : ", ";
        first_ = false;
        out_ += key;
        out_ += ": ";
        out_ += value;
        return *this;
    }
    std::string done() {
        out_ += " }";
        return std::move(out_);
    }

private:
    std::string out_;
    bool first_ = true;
};

const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string fmt_display_info(const DisplayInfo& d) {
    return Record("DisplayInfo")
        .field("id", std::to_string(d.id))
        .field("index", std::to_string(d.index))
        .field("name", debug_quoted(d.name))
        .field("width", std::to_string(d.width))
        .field("height", std::to_string(d.height))
        .field("x", std::to_string(d.x))
        .field("y", std::to_string(d.y))
        .field("is_primary", boolean(d.is_primary))
        .done();
}

std::string fmt_pending_session_request(const PendingSessionRequest& r) {
    return Record("PendingSessionRequest")
        .field("request_id", debug_quoted(r.request_id))
        .field("supporter_name", debug_quoted(r.supporter_name))
        .field("supporter_email", debug_quoted(r.supporter_email))
        .done();
}

std::string fmt_log_entry(const LogEntry& e) {
    return Record("LogEntry")
        .field("id", std::to_string(e.id))
        .field("ts_ms", std::to_string(e.ts_ms))
        .field("level", fmt_log_level(e.level))
        .field("summary", debug_quoted(e.summary))
        .field("detail", optional_form(e.detail))
        .done();
}

std::string fmt_session_snapshot(const SessionSnapshot& s) {
    std::string displays = "[";
    for (std::size_t i = 0; i < s.displays.size(); ++i) {
        if (i) displays += ", ";
        displays += fmt_display_info(s.displays[i]);
    }
    displays += "]";
    const std::string pending =
        s.pending_request ? "Some(" + fmt_pending_session_request(*s.pending_request) + ")" : "None";
    return Record("SessionSnapshot")
        .field("phase", fmt_session_phase(s.phase))
        .field("relay_url", debug_quoted(s.relay_url))
        .field("session_code", optional_form(s.session_code))
        .field("session_id", optional_form(s.session_id))
        .field("viewer_url", optional_form(s.viewer_url))
        .field("read_only", boolean(s.read_only))
        .field("auto_accept", boolean(s.auto_accept))
        .field("audio_enabled", boolean(s.audio_enabled))
        .field("elevated", boolean(s.elevated))
        .field("elevation_requested", boolean(s.elevation_requested))
        .field("pending_request", pending)
        .field("active_viewers", std::to_string(s.active_viewers))
        .field("displays", displays)
        .field("selected_display", std::to_string(s.selected_display))
        .field("quality_preset", fmt_quality_preset(s.quality_preset))
        .field("ttl_secs", optional_form(s.ttl_secs))
        .field("last_error", optional_form(s.last_error))
        .field("error_count", std::to_string(s.error_count))
        .field("unread_chat_count", std::to_string(s.unread_chat_count))
        .done();
}

}  // namespace nimbra::controller
