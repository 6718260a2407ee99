// The text forms of the controller's records: the compact JSON that the page and the IPC
// carry, its strict reading, and the diagnostic form shown inside error messages.
#pragma once

#include "common/json.h"
#include "common/json_record.h"
#include "common/result.h"
#include "controller/records.h"
#include "protocol/forms.h"

#include <string>
#include <string_view>
#include <vector>

namespace nimbra::controller {

namespace json = common::json;

// The words of the enums, in the order of their values.
extern const json::Words<SessionPhase> session_phase_words;
using protocol::quality_preset_words;
extern const json::Words<LogLevel> log_level_words;

// Compact JSON: every key always written, absent values as null, no white space.
void write_session_snapshot(json::Writer& w, const SessionSnapshot& snapshot);
void write_session_snapshot(std::string& out, const SessionSnapshot& snapshot);
void write_pending_session_request(json::Writer& w, const PendingSessionRequest& request);
void write_log_entry(json::Writer& w, const LogEntry& entry);
void write_log_entry(std::string& out, const LogEntry& entry);
void write_log_entries(json::Writer& w, const std::vector<LogEntry>& entries);
using protocol::write_display_info;
void write_session_phase(json::Writer& w, SessionPhase phase);
using protocol::write_quality_preset;
void write_log_level(json::Writer& w, LogLevel level);

// The reply body of a UI command that returns the state.
common::Result<std::string> snapshot_json_body(SessionSnapshot snapshot);

// Strict reading from a parsed value; the first problem is the error, without position.
common::Result<SessionSnapshot> read_session_snapshot(const json::Value& value);
common::Result<PendingSessionRequest> read_pending_session_request(const json::Value& value);
common::Result<LogEntry> read_log_entry(const json::Value& value);
using protocol::read_display_info;
common::Result<SessionPhase> read_session_phase(const json::Value& value);
using protocol::read_quality_preset;
common::Result<LogLevel> read_log_level(const json::Value& value);

// Diagnostic forms: `SessionSnapshot { phase: Idle, relay_url: "…", session_code: None, … }`.
std::string fmt_session_snapshot(const SessionSnapshot& snapshot);
std::string fmt_log_entry(const LogEntry& entry);
std::string fmt_pending_session_request(const PendingSessionRequest& request);
using protocol::fmt_display_info;
std::string_view fmt_session_phase(SessionPhase phase);
using protocol::fmt_quality_preset;
std::string_view fmt_log_level(LogLevel level);

}  // namespace nimbra::controller
