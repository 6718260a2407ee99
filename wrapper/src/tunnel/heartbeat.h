// The heartbeat of one relay connection (`run_heartbeat`): every 15 s from its start (the
// first at once) it queues a `heartbeat` with the current view-only mode, displays and
// quality. Ticks are due at the start plus whole multiples of 15 s; a heartbeat held up
// (waiting for room in a full queue) delays none of them: the missed ones follow at once,
// each with the values of the moment it is handled. It ends when the queue is closed.
#pragma once

#include "async/watch.h"
#include "tunnel/config.h"
#include "async/clock.h"
#include "tunnel/control_json.h"
#include "tunnel/frame.h"
#include "tunnel/outgoing.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <utility>

namespace nimbra::tunnel {

inline constexpr std::chrono::seconds heartbeat_period{15};

// The control frame of one heartbeat; every member present.
Result<TunnelFrame> heartbeat_frame(std::uint64_t ts_ms, bool read_only, const DisplayState& displays,
                                    QualityPreset quality);

template <class Clocks = async::RealClocks>
boost::asio::awaitable<void> run_heartbeat(async::WatchReceiver<bool> read_only, DisplayReceiver displays,
                                           async::WatchReceiver<QualityPreset> quality, OutgoingSender queue) {
    typename Clocks::Timer timer(co_await boost::asio::this_coro::executor);
    auto due = Clocks::now();
    for (;;) {
        timer.expires_at(due);
        co_await timer.async_wait(boost::asio::use_awaitable);
        due += heartbeat_period;
        // The watches are read under their own locks and copied; none is held from here on.
        const bool read_only_now = read_only.borrow();
        const DisplayState displays_now = displays.borrow();
        const QualityPreset quality_now = quality.borrow();
        const std::uint64_t ts = async::stamp_ms(Clocks::system_now());
        auto frame = heartbeat_frame(ts, read_only_now, displays_now, quality_now);
        if (!frame) continue;
        TunnelFrame queued = std::move(frame).value();
        auto put = co_await queue.send(std::move(queued));
        if (!put) co_return;
    }
}

}  // namespace nimbra::tunnel
