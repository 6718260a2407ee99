// What one relay connection's loop waits on, all at once: the stop watch, the four state
// watches it reports to the relay (read-only, auto-accept, displays, quality), the
// controller's messages for the relay and the relay's own frames. Helper tasks watch each
// of them and notify the one wait, which then looks at all of them in an order drawn anew
// each time, so that none is favoured and a busy relay cannot starve the stop watch.
//
//   SessionInputs inputs{stop_rx, read_only_rx, auto_accept_rx, display_rx, quality_rx, control_rx};
//   spawn(read_relay(relay, inputs.signals, limit));             // and one notify_on_* per source
//   SessionInput next = co_await next_input(inputs, rng);
//   switch (next.source) { case stop_input: ... case relay_input: ... inputs.signals->release_frame(); }
#pragma once

#include "async/channel.h"
#include "async/waiters.h"
#include "async/watch.h"
#include "protocol/control.h"
#include "tunnel/config.h"
#include "tunnel/reader.h"
#include "tunnel/relay_socket.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

namespace nimbra::tunnel {

using protocol::ControlMsg;
using ReadResult = common::Result<std::optional<LimitedFrame>>;

// Where the wait learns that an input may be ready, and the one-slot hand-off from the
// connection's reader. The reader reads the next message only once the session has
// finished with the previous one, so a frame never waits anywhere but on the relay while
// the session is busy (waiting for room included), and a source that loses the wait takes
// nothing off the connection.
struct InputSignals {
    std::shared_ptr<async::Waiters> waiters = std::make_shared<async::Waiters>();  // its mutex guards the rest
    std::uint64_t notices = 0;                                                     // inputs that may have become ready
    std::uint64_t control_taken = 0;                                               // control messages the session took
    std::optional<ReadResult> slot;                                                // the reader's latest, not taken yet
    bool busy = false;    // the session is still handling the last one taken
    bool closed = false;  // the session is gone: the reader stops

    void notify();
    // Takes the reader's result when the slot holds one; the reader then waits for `release_frame`.
    std::optional<ReadResult> take_read();
    void release_frame();
    void close();
};

// The connection's one reader: each frame (or the end, or an error) into the slot.
boost::asio::awaitable<void> read_relay(std::shared_ptr<RelayWebSocket> relay, std::shared_ptr<InputSignals> signals,
                                        PayloadLimit limit);

// Notifies on every change of the watch (its own copy) until its senders are gone.
template <class T>
boost::asio::awaitable<void> notify_on_change(async::WatchReceiver<T> rx, std::shared_ptr<InputSignals> signals) {
    for (;;) {
        const bool alive = co_await rx.changed();
        signals->notify();
        if (!alive) co_return;
    }
}

// Notifies when a controller message is queued, then again once the session took it.
boost::asio::awaitable<void> notify_on_control(async::Receiver<ControlMsg>::Probe probe,
                                               std::shared_ptr<InputSignals> signals);

enum InputSource : int {
    stop_input = 0,
    read_only_input,
    auto_accept_input,
    control_input,
    displays_input,
    quality_input,
    relay_input,
    input_count
};

struct SessionInput {
    int source = stop_input;
    std::optional<ControlMsg> control;
    std::optional<ReadResult> read;
};

struct SessionInputs {
    async::WatchReceiver<StopReason>& stop_rx;
    async::WatchReceiver<bool> read_only_rx;
    async::WatchReceiver<bool> auto_accept_rx;
    DisplayReceiver display_rx;
    async::WatchReceiver<QualityPreset> quality_rx;
    std::optional<async::Receiver<ControlMsg>>& control_rx;
    std::shared_ptr<InputSignals> signals = std::make_shared<InputSignals>();
    // Watches whose senders are gone and a closed control channel fall silent for the rest
    // of the connection, so that nothing completes on every turn.
    std::array<bool, input_count> silenced{};

    // The source's input when it is ready.
    std::optional<SessionInput> try_take(int source);

private:
    template <class T>
    std::optional<SessionInput> watch_ready(int source, async::WatchReceiver<T>& rx);
};

// The next ready input; waits for a notice when none is.
boost::asio::awaitable<SessionInput> next_input(SessionInputs& inputs, std::mt19937& rng);

}  // namespace nimbra::tunnel
