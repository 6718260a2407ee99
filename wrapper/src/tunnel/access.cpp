#include "tunnel/access.h"

#include "common/log.h"
#include "tunnel/forwarding_rules.h"

#include <string>
#include <utility>

namespace nimbra::tunnel {

bool AccessGate::admit(bool auto_accept) {
    std::lock_guard guard(lock_);
    if (auto_accept) granted_ = true;
    return granted_;
}

bool AccessGate::granted() const {
    std::lock_guard guard(lock_);
    return granted_;
}

bool AccessGate::withdraw_locked() {
    granted_ = false;
    return true;
}

bool AccessGate::decision_sent(bool accepted) {
    std::lock_guard guard(lock_);
    if (accepted) {
        granted_ = true;
        return false;
    }
    if (viewers_ == 0) return withdraw_locked();
    return false;  // the relay keeps the declined one out; the connected supporter goes on
}

bool AccessGate::disconnect_sent() {
    std::lock_guard guard(lock_);
    return withdraw_locked();
}

void AccessGate::viewer_count(std::uint64_t count) {
    std::lock_guard guard(lock_);
    viewers_ = count;
}

bool AccessGate::stopped() {
    std::lock_guard guard(lock_);
    return withdraw_locked();
}

bool AccessGate::registered(bool reattached) {
    std::lock_guard guard(lock_);
    if (reattached) return false;
    viewers_ = 0;
    return withdraw_locked();
}

bool AccessGate::controller_message_sent(const ControlMsg& message) {
    if (const auto* decision = std::get_if<control::SessionDecision>(&message))
        return decision_sent(decision->accepted);
    if (std::holds_alternative<control::DisconnectViewers>(message)) return disconnect_sent();
    return false;
}

bool offer_stream(AccessGate& gate, bool auto_accept, std::uint32_t stream_id, const OutgoingSender& frames) {
    if (gate.admit(auto_accept)) return true;
    common::log::get(tunnel_log_target)->warn("refused stream without the user's consent stream_id={}", stream_id);
    std::string text = access_not_granted_text;
    (void)frames.try_send(TunnelFrame{TunnelFrameKind::StreamError, stream_id, SharedBytes(std::move(text))});
    return false;
}

}  // namespace nimbra::tunnel
