// Whether supporters may reach pylk, decided on this PC rather than left to the relay: a
// faulty relay, or anyone able to open streams on it, must not get the desktop without the
// user's consent.
//
// Access is granted when the user's accepting decision passes to the relay and when a stream
// is admitted under auto-accept (so switching auto-accept off does not cut supporters already
// in). It is withdrawn when the user disconnects the viewers, when a decline passes while the
// relay reports no supporter connected, on stop, and on a fresh (not re-attached)
// registration. A decline while another supporter is connected keeps that one: the PC cannot
// tell the relay's streams apart, and the relay keeps the declined supporter out.
//
// Every method that withdraws access returns true; the caller then clears the connection's
// stream table, which closes every open local stream. The session uses it like this:
//
//   on registered:            if (gate.registered(reattached)) table->clear();
//   on viewer_count:          gate.viewer_count(count);
//   controller's message out: if (gate.controller_message_sent(msg)) table->clear();
//   on stop:                  gate.stopped(); table->clear();
//   on 0x10 / 0x20:           if (offer_stream(gate, auto_accept.read(), id, frames)) open_..._stream(...);
#pragma once

#include "tunnel/control_json.h"
#include "tunnel/outgoing.h"

#include <cstdint>
#include <mutex>

namespace nimbra::tunnel {

inline constexpr const char* access_not_granted_text = "access not granted";

class AccessGate {
public:
    // A stream opened by the relay: whether it may reach pylk. Under auto-accept it may, and
    // access stays granted from then on.
    bool admit(bool auto_accept);
    bool granted() const;

    // The controller's decision as it passes to the relay.
    bool decision_sent(bool accepted);
    bool disconnect_sent();
    // The relay's count of connected supporters.
    void viewer_count(std::uint64_t count);
    bool stopped();
    bool registered(bool reattached);
    // The controller's message (session_decision, disconnect_viewers, chat) as it passes to
    // the relay.
    bool controller_message_sent(const ControlMsg& message);

private:
    bool withdraw_locked();

    mutable std::mutex lock_;
    bool granted_ = false;
    std::uint64_t viewers_ = 0;
};

// For the relay's 0x10 and 0x20: true when the stream may be forwarded. Otherwise offers a
// 0x14 "access not granted" without waiting (a full queue drops it), logs a warn event with
// the stream id, and the caller makes no entry: pylk sees nothing of the stream.
bool offer_stream(AccessGate& gate, bool auto_accept, std::uint32_t stream_id, const OutgoingSender& frames);

}  // namespace nimbra::tunnel
