// The text forms of the records that the messages carry besides their own fields: a
// display and a quality preset, as the relay, the page and the IPC read and write them.
#pragma once

#include "common/json.h"
#include "common/json_record.h"
#include "common/result.h"
#include "device/device.h"
#include "pylk_proc/local_server.h"

#include <string>
#include <string_view>

namespace nimbra::protocol {

namespace json = common::json;
using device::DisplayInfo;
using pylk_proc::QualityPreset;

// The preset's words, in the order of its values.
extern const json::Words<QualityPreset> quality_preset_words;

// Compact JSON with every key written.
void write_display_info(json::Writer& w, const DisplayInfo& display);
void write_quality_preset(json::Writer& w, QualityPreset preset);

// Strict reading from a parsed value; all eight keys of a display are required.
common::Result<DisplayInfo> read_display_info(const json::Value& value);
common::Result<QualityPreset> read_quality_preset(const json::Value& value);

// Diagnostic forms: `DisplayInfo { id: 0, … }`, `LowBandwidth`.
std::string fmt_display_info(const DisplayInfo& display);
std::string_view fmt_quality_preset(QualityPreset preset);

}  // namespace nimbra::protocol
