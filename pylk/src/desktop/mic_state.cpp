// The microphone thread's answer to a viewer that takes or loses the microphone.
#include "desktop/services.h"

namespace pylk {

void send_mic_state(Hub& hub, std::uint64_t client, bool on) {
    std::lock_guard lock(hub.subscribers_lock);
    for (const auto& s : hub.subscribers) {
        if (s->id == client) {
            s->tx.push(OutMessage::make_text(on ? R"({"t":"mic","on":true})" : R"({"t":"mic","on":false})"));
            break;
        }
    }
}

}  // namespace pylk
