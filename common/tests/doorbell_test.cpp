#include "common/doorbell.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

struct Outcome {
    std::optional<error_code> ec;
    bool done() const { return ec.has_value(); }
};

void start_wait(common::Doorbell& bell, Outcome& out, asio::cancellation_slot slot = {}) {
    bell.async_wait(asio::bind_cancellation_slot(slot, [&out](error_code ec) { out.ec = ec; }));
}

// Runs what is ready now, nothing that waits.
void poll(asio::io_context& io) {
    io.restart();
    io.poll();
}

}  // namespace

TEST(Doorbell, KeepsOneRingForTheNextWait) {
    asio::io_context io;
    common::Doorbell bell(io.get_executor());
    bell.ring();
    bell.ring();  // still one ring
    Outcome first, second;
    start_wait(bell, first);
    poll(io);
    ASSERT_TRUE(first.done());
    EXPECT_FALSE(*first.ec);
    start_wait(bell, second);
    poll(io);
    EXPECT_FALSE(second.done());
    bell.ring();
    poll(io);
    ASSERT_TRUE(second.done());
    EXPECT_FALSE(*second.ec);
}

TEST(Doorbell, RingWakesEveryWaiterAndNeverRunsThemOnTheRingingThread) {
    asio::io_context io;
    common::Doorbell bell(io.get_executor());
    Outcome a, b;
    start_wait(bell, a);
    start_wait(bell, b);
    bell.ring();
    EXPECT_FALSE(a.done());  // posted, not run inside ring()
    poll(io);
    EXPECT_TRUE(a.done() && !*a.ec);
    EXPECT_TRUE(b.done() && !*b.ec);
    // Both woke on that ring: none is kept for later.
    Outcome c;
    start_wait(bell, c);
    poll(io);
    EXPECT_FALSE(c.done());
    bell.ring();
    poll(io);
    EXPECT_TRUE(c.done());
}

// The fault this type exists for: after a cancelled wait, a ring while nobody waits
// must still end the next wait, whichever way the wait was cancelled.
TEST(Doorbell, ARingAfterACancelledWaitIsKept) {
    asio::io_context io;
    common::Doorbell bell(io.get_executor());

    asio::cancellation_signal signal;
    Outcome cancelled;
    start_wait(bell, cancelled, signal.slot());
    signal.emit(asio::cancellation_type::terminal);
    poll(io);
    ASSERT_TRUE(cancelled.done());
    EXPECT_EQ(*cancelled.ec, asio::error::operation_aborted);

    // Lost a race against a timer that is already due, as a wait with a deadline does.
    std::optional<std::size_t> winner;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer due(io, 0s);
            auto first = co_await (due.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                   bell.async_wait(asio::as_tuple(asio::use_awaitable)));
            winner = first.index();
        },
        asio::detached);
    io.restart();
    io.run();
    ASSERT_EQ(winner, 0u);

    bell.ring();  // nobody waits now
    Outcome next;
    start_wait(bell, next);
    poll(io);
    ASSERT_TRUE(next.done());
    EXPECT_FALSE(*next.ec);
}

TEST(Doorbell, EndsPendingWaitsWhenDestroyedOrWhenTheRuntimeGoes) {
    {
        asio::io_context io;
        Outcome out;
        {
            common::Doorbell bell(io.get_executor());
            start_wait(bell, out);
        }
        io.run();
        ASSERT_TRUE(out.done());
        EXPECT_EQ(*out.ec, asio::error::operation_aborted);
    }
    // A task that owns the bell it waits on: the runtime's end frees both (the leak
    // checker would tell otherwise).
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto bell = std::make_shared<common::Doorbell>(io.get_executor());
                co_await bell->async_wait(asio::use_awaitable);
            },
            asio::detached);
        poll(io);
    }
    // A bell that outlives its runtime.
    {
        auto io = std::make_unique<asio::io_context>();
        auto bell = std::make_unique<common::Doorbell>(io->get_executor());
        Outcome out;
        start_wait(*bell, out);
        io.reset();  // drops the pending wait unrun
        bell->ring();
        bell.reset();
        EXPECT_FALSE(out.done());
    }
}

// Rings from a native thread while the waiting task keeps cancelling its waits against
// due timers: every ring is seen, none waits for a later one.
TEST(Doorbell, RingsFromAnotherThreadAreNeverLostAcrossCancelledWaits) {
    constexpr int rounds = 300;
    asio::io_context io;
    common::Doorbell bell(io.get_executor());
    std::atomic<int> published{0};
    std::atomic<int> seen{0};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer due(io);
            while (seen.load() < rounds) {
                const int now = published.load();
                if (now > seen.load()) {
                    seen.store(now);
                    continue;
                }
                // Half the waits are cancelled by a due timer, the other half wait on
                // the bell alone and so hang if a ring went missing.
                if (now % 2 == 0) {
                    due.expires_after(0s);
                    co_await (due.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                              bell.async_wait(asio::as_tuple(asio::use_awaitable)));
                } else {
                    co_await bell.async_wait(asio::as_tuple(asio::use_awaitable));
                }
            }
        },
        asio::detached);
    std::thread io_thread([&] { io.run(); });

    const auto give_up = std::chrono::steady_clock::now() + 60s;
    bool kept_up = true;
    for (int i = 1; i <= rounds && kept_up; ++i) {
        published.store(i);
        bell.ring();
        while (seen.load() < i) {
            if (std::chrono::steady_clock::now() > give_up) {
                kept_up = false;
                break;
            }
            std::this_thread::yield();
        }
    }
    if (!kept_up) io.stop();
    io_thread.join();
    EXPECT_TRUE(kept_up) << "stuck after " << seen.load() << " of " << rounds << " rings";
}
