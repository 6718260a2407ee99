// The text forms of the controller's records: the compact JSON that the page and the IPC
// carry, its strict reading, and the diagnostic form shown inside error messages.
#pragma once

#include "controller/records.h"

#include <string>
#include <string_view>

namespace nimbra::controller {

std::string_view session_phase_word(SessionPhase phase);
std::string_view log_level_word(LogLevel level);
// The quality preset's word is pylk_proc::quality_word.

// Diagnostic forms: `SessionSnapshot { phase: Idle, relay_url: "…", session_code: None, … }`.
std::string fmt_session_snapshot(const SessionSnapshot& snapshot);
std::string fmt_log_entry(const LogEntry& entry);
std::string fmt_pending_session_request(const PendingSessionRequest& request);
std::string fmt_display_info(const DisplayInfo& display);
std::string_view fmt_session_phase(SessionPhase phase);
std::string_view fmt_quality_preset(QualityPreset preset);
std::string_view fmt_log_level(LogLevel level);

}  // namespace nimbra::controller
