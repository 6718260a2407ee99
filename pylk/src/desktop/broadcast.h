// The cursor and clipboard messages go to every subscriber, whatever its switches:
// read-only viewers and a running recording too.
#pragma once

#include "hub/hub.h"

#include <mutex>

namespace pylk::desktop {

// Queues the message to each subscriber; a queue that has ended drops it.
inline void queue_to_every_subscriber(Hub& hub, const OutMessage& message) {
    std::lock_guard lock(hub.subscribers_lock);
    for (const auto& subscriber : hub.subscribers) subscriber->tx.push(message);
}

}  // namespace pylk::desktop
