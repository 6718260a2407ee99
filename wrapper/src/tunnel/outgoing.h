// The outgoing frame queue of one relay connection: every task of the connection puts its
// frames in through a sending end of its own, and the writer alone takes them out.
//
// - The queue holds 512 frames and keeps one order across all producers.
// - `send` waits for room, `try_send` gives up at once when the queue is full.
// - `send_past_capacity` puts in at once whatever the queue holds; the session uses it only
//   for the stream error that ends a stream the relay overfilled (see `deliver`).
// - Once the writer is gone the queue is closed: queued frames are dropped, a waiting
//   put is woken with a failure and every later put fails at once ("channel closed").
// - Once every sending end is gone the writer still takes what is queued, then learns
//   that the queue has ended.
#pragma once

#include "async/channel.h"
#include "tunnel/frame.h"

#include <cstddef>
#include <utility>

namespace nimbra::tunnel {

inline constexpr std::size_t outgoing_queue_capacity = 512;

using OutgoingSender = async::Sender<TunnelFrame>;
using OutgoingReceiver = async::Receiver<TunnelFrame>;

inline std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue() {
    return async::make_channel<TunnelFrame>(outgoing_queue_capacity);
}

}  // namespace nimbra::tunnel
