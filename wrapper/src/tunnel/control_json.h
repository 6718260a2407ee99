// Control messages as the relay carries them: one compact JSON object per control frame,
// tagged by its "type" member, which may stand anywhere when read.
//
//   auto frame = control_frame(ControlMsg{control::ViewerCount{2}});  // {"type":"viewer_count","active":2}
//   auto msg = parse_tunnel_payload<ControlMsg>(*frame);
//   fmt_control_msg(*msg);                                             // ViewerCount { active: 2 }
#pragma once

#include "common/json.h"
#include "protocol/control.h"
#include "tunnel/frame.h"

#include <string>
#include <string_view>
#include <vector>

namespace nimbra::tunnel {

// The messages themselves are the protocol's; the tunnel reads and writes them.
namespace control = protocol::control;
using protocol::ChatMessage;
using protocol::control_names;
using protocol::control_tag_words;
using protocol::ControlMsg;
using protocol::DisplayInfo;
using protocol::QualityPreset;

// One JSON value held as read, before the variant that interprets it is known.
using BufferedContent = common::json::Value;
using Entry = common::json::Member;

// The frame of kind Control on stream 0 holding the message; the caller keeps the message.
Result<TunnelFrame> control_frame(const ControlMsg& message);
void write_record(common::json::Writer& w, const ControlMsg& message);
using protocol::write_chat_message;

// The payload of one control frame. Members that the variant does not read are checked
// for syntax and nesting only, never built.
Result<ControlMsg> read_control_msg(std::string_view payload);
// One value of any kind at `position`, which is moved behind it.
Result<BufferedContent> read_buffered_content(std::string_view text, std::size_t& position);
// The entries that a chat message leaves beside "type" are read as one.
using protocol::read_chat_message;
Result<QualityPreset> read_quality_preset(const BufferedContent& value);

template <>
struct PayloadReader<ControlMsg> {
    static Result<ControlMsg> read(std::string_view payload) { return read_control_msg(payload); }
};

// The diagnostic form: `Registered { session_id: "s", ... }`, `DisconnectViewers`, `Chat(ChatMessage { ... })`.
std::string fmt_control_msg(const ControlMsg& message);

}  // namespace nimbra::tunnel
