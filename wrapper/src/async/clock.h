// The clocks timed work reads: a steady clock for timers (a machine that changes its wall
// time does not move a heartbeat) and the system clock for stamps sent to the relay. Code
// that waits or stamps takes a `Clocks` type parameter: `RealClocks` in the application,
// `ManualClocks` in tests, where time moves only when the test says so and a timer fires
// when the test's advance reaches it. Code that cannot take a type parameter waits through
// a `SleepFor` made on one of them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/wait_traits.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace nimbra::async {

// Milliseconds since 1970-01-01 00:00 UTC; 0 for a time before it.
inline std::uint64_t stamp_ms(std::chrono::system_clock::time_point at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

struct RealClocks {
    using Timer = boost::asio::steady_timer;
    static Timer::time_point now() { return Timer::clock_type::now(); }
    static std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }
};

// A steady clock that stands still until `advance`; the system clock moves along with it
// from a chosen starting point. One per process (the clock is static, like a real one).
class ManualClock {
public:
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ManualClock>;
    static constexpr bool is_steady = true;

    static time_point now() { return time_point(duration(elapsed_ns().load())); }

    // Back to the start: steady time 0, and system time `system_start` at that point.
    static void reset(std::chrono::system_clock::time_point system_start) {
        elapsed_ns().store(0);
        system_start_ns().store(std::chrono::duration_cast<duration>(system_start.time_since_epoch()).count());
        system_reads().store(0);
    }
    static void advance(duration by) { elapsed_ns().fetch_add(by.count()); }
    // To `at` after the start; never backwards.
    static void advance_to(duration at) {
        auto current = elapsed_ns().load();
        while (current < at.count() && !elapsed_ns().compare_exchange_weak(current, at.count())) {}
    }

    static std::chrono::system_clock::time_point system_now() {
        system_reads().fetch_add(1);
        const auto ns = duration(system_start_ns().load() + elapsed_ns().load());
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(ns));
    }
    // How often the system time was read: a test learns from it that a stamp was taken.
    static std::uint64_t system_read_count() { return system_reads().load(); }

private:
    static std::atomic<std::int64_t>& elapsed_ns() {
        static std::atomic<std::int64_t> value{0};
        return value;
    }
    static std::atomic<std::int64_t>& system_start_ns() {
        static std::atomic<std::int64_t> value{0};
        return value;
    }
    static std::atomic<std::uint64_t>& system_reads() {
        static std::atomic<std::uint64_t> value{0};
        return value;
    }
};

// Asio sleeps until a timer's expiry as the clock reports it; a manual clock jumps, so the
// timer looks again every few milliseconds instead of sleeping the whole (virtual) wait.
struct ManualWaitTraits {
    static ManualClock::duration to_wait_duration(const ManualClock::duration& d) {
        return std::clamp<ManualClock::duration>(d, ManualClock::duration::zero(), std::chrono::milliseconds(2));
    }
    static ManualClock::duration to_wait_duration(const ManualClock::time_point& t) {
        return to_wait_duration(t - ManualClock::now());
    }
};

struct ManualClocks {
    using Timer = boost::asio::basic_waitable_timer<ManualClock, ManualWaitTraits>;
    static Timer::time_point now() { return ManualClock::now(); }
    static std::chrono::system_clock::time_point system_now() { return ManualClock::system_now(); }
};

// Completes after the given time on a clock; throws when its wait is cancelled.
using SleepFor = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

template <class Clocks>
SleepFor sleep_on() {
    return [](std::chrono::milliseconds duration) -> boost::asio::awaitable<void> {
        typename Clocks::Timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_at(Clocks::now() + duration);
        co_await timer.async_wait(boost::asio::use_awaitable);
    };
}

}  // namespace nimbra::async
