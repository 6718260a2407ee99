#include "controller/forms.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace nimbra::controller {

const json::Words<SessionPhase> session_phase_words{
    "SessionPhase", {"idle", "starting_pylk", "connecting", "connected", "reconnecting", "stopped", "error"}};
const json::Words<LogLevel> log_level_words{"LogLevel", {"info", "warn", "error"}};

void write_session_phase(json::Writer& w, SessionPhase phase) { w.value(session_phase_words.word(phase)); }
void write_log_level(json::Writer& w, LogLevel level) { w.value(log_level_words.word(level)); }

void write_pending_session_request(json::Writer& w, const PendingSessionRequest& r) {
    w.begin_object()
        .member("request_id", r.request_id)
        .member("supporter_name", r.supporter_name)
        .member("supporter_email", r.supporter_email)
        .end_object();
}

void write_session_snapshot(json::Writer& w, const SessionSnapshot& s) {
    w.begin_object();
    w.key("phase");
    write_session_phase(w, s.phase);
    w.member("relay_url", s.relay_url)
        .member("session_code", s.session_code)
        .member("session_id", s.session_id)
        .member("viewer_url", s.viewer_url)
        .member("read_only", s.read_only)
        .member("auto_accept", s.auto_accept)
        .member("audio_enabled", s.audio_enabled)
        .member("elevated", s.elevated)
        .member("elevation_requested", s.elevation_requested);
    w.key("pending_request");
    if (s.pending_request) {
        write_pending_session_request(w, *s.pending_request);
    } else {
        w.null();
    }
    w.member("active_viewers", s.active_viewers);
    w.key("displays").begin_array();
    for (const auto& d : s.displays) write_display_info(w, d);
    w.end_array();
    w.member("selected_display", s.selected_display);
    w.key("quality_preset");
    write_quality_preset(w, s.quality_preset);
    w.member("ttl_secs", s.ttl_secs)
        .member("last_error", s.last_error)
        .member("error_count", s.error_count)
        .member("unread_chat_count", s.unread_chat_count)
        .end_object();
}

void write_session_snapshot(std::string& out, const SessionSnapshot& snapshot) {
    json::Writer w(out);
    write_session_snapshot(w, snapshot);
}

void write_log_entry(json::Writer& w, const LogEntry& e) {
    w.begin_object().member("id", e.id).member("ts_ms", e.ts_ms).key("level");
    write_log_level(w, e.level);
    w.member("summary", e.summary).member("detail", e.detail).end_object();
}

void write_log_entry(std::string& out, const LogEntry& entry) {
    json::Writer w(out);
    write_log_entry(w, entry);
}

void write_log_entries(json::Writer& w, const std::vector<LogEntry>& entries) {
    w.begin_array();
    for (const auto& e : entries) write_log_entry(w, e);
    w.end_array();
}

common::Result<std::string> snapshot_json_body(SessionSnapshot snapshot) {
    std::string body;
    body.reserve(128);
    write_session_snapshot(body, snapshot);
    return body;
}

common::Result<SessionPhase> read_session_phase(const json::Value& v) { return session_phase_words(v); }
common::Result<LogLevel> read_log_level(const json::Value& v) { return log_level_words(v); }

common::Result<PendingSessionRequest> read_pending_session_request(const json::Value& v) {
    PendingSessionRequest p;
    json::Record r("PendingSessionRequest");
    r.field("request_id", p.request_id)
        .field("supporter_name", p.supporter_name)
        .field("supporter_email", p.supporter_email);
    return r.read(v, std::move(p));
}

common::Result<SessionSnapshot> read_session_snapshot(const json::Value& v) {
    SessionSnapshot s;
    s.quality_preset = QualityPreset::sharp;  // when the key is missing
    s.unread_chat_count = 0;
    json::Record r("SessionSnapshot");
    r.field("phase", s.phase, session_phase_words)
        .field("relay_url", s.relay_url)
        .field("session_code", s.session_code)
        .field("session_id", s.session_id)
        .field("viewer_url", s.viewer_url)
        .field("read_only", s.read_only)
        .field("auto_accept", s.auto_accept)
        .field("audio_enabled", s.audio_enabled)
        .field("elevated", s.elevated)
        .field("elevation_requested", s.elevation_requested)
        .field("pending_request", s.pending_request, read_pending_session_request)
        .field("active_viewers", s.active_viewers)
        .field("displays", s.displays, json::list(read_display_info))
        .field("selected_display", s.selected_display)
        .field("quality_preset", s.quality_preset, read_quality_preset, json::defaulted)
        .field("ttl_secs", s.ttl_secs)
        .field("last_error", s.last_error)
        .field("error_count", s.error_count)
        .field("unread_chat_count", s.unread_chat_count, json::defaulted);
    return r.read(v, std::move(s));
}

common::Result<LogEntry> read_log_entry(const json::Value& v) {
    LogEntry e;
    json::Record r("LogEntry");
    r.field("id", e.id)
        .field("ts_ms", e.ts_ms)
        .field("level", e.level, log_level_words)
        .field("summary", e.summary)
        .field("detail", e.detail);
    return r.read(v, std::move(e));
}

namespace {
template <class E, std::size_t N>
std::string_view name_of(E value, const std::array<std::string_view, N>& names) {
    const auto k = static_cast<std::size_t>(value);
    return k < N ? names[k] : std::string_view();
}
}  // namespace

std::string_view fmt_session_phase(SessionPhase phase) {
    static constexpr std::array<std::string_view, 7> names = {"Idle",         "StartingPylk", "Connecting", "Connected",
                                                              "Reconnecting", "Stopped",      "Error"};
    return name_of(phase, names);
}

std::string_view fmt_log_level(LogLevel level) {
    static constexpr std::array<std::string_view, 3> names = {"Info", "Warn", "Error"};
    return name_of(level, names);
}

namespace {

using json::debug_quoted;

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
