#include "wait/seq_watch.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = pylk::SeqWatch::Clock;

TEST(SeqWatch, ReceiversSeeOnlyWhatWasPublishedAfterTheirMark) {
    asio::io_context io;
    pylk::SeqWatch watch(5);
    EXPECT_EQ(watch.value(), 5u);
    auto rx = watch.subscribe(io.get_executor());
    EXPECT_FALSE(rx.has_changed());  // nothing published since it subscribed
    watch.publish(6);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(watch.value(), 6u);
    rx.mark_seen();
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(watch.receiver_count(), 1u);
    {
        auto other = watch.subscribe(io.get_executor());
        EXPECT_EQ(watch.receiver_count(), 2u);
    }
    EXPECT_EQ(watch.receiver_count(), 1u);
}

TEST(SeqWatch, APublicationBeforeTheWaitIsNotMissed) {
    asio::io_context io;
    pylk::SeqWatch watch;
    auto rx = watch.subscribe(io.get_executor());
    rx.mark_seen();
    watch.publish(1);  // lands between the look and the sleep
    std::optional<bool> woke;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { woke = co_await rx.wait_until(Clock::now() + 1h); }, asio::detached);
    io.run();  // returns at once: nothing waits for an hour
    EXPECT_EQ(woke, true);
}

TEST(SeqWatch, DeadlineEndsTheWaitWithoutPublication) {
    asio::io_context io;
    pylk::SeqWatch watch;
    auto rx = watch.subscribe(io.get_executor());
    std::optional<bool> woke;
    const auto deadline = Clock::now() + 20ms;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { woke = co_await rx.wait_until(deadline); }, asio::detached);
    io.run();
    EXPECT_EQ(woke, false);
    EXPECT_GE(Clock::now(), deadline);
}

// A thousand receivers on several threads, woken by publications from a native thread:
// every one wakes for each, none is lost, and nothing is left running afterwards.
TEST(SeqWatch, EveryReceiverWakesForPublicationsFromAnotherThread) {
    constexpr int receivers = 1000;
    constexpr std::uint64_t rounds = 5;
    asio::io_context io;
    pylk::SeqWatch watch;
    std::atomic<int> finished{0};
    for (int i = 0; i < receivers; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto rx = watch.subscribe(co_await asio::this_coro::executor);
                // Each round: mark, look, sleep; a receiver may see several publications at once.
                for (;;) {
                    rx.mark_seen();
                    if (watch.value() >= rounds) break;
                    co_await rx.wait_until(Clock::now() + 1h);
                }
                ++finished;
            },
            asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    std::thread publisher([&] {
        while (watch.receiver_count() < receivers) std::this_thread::sleep_for(1ms);
        for (std::uint64_t n = 1; n <= rounds; ++n) watch.publish(n);
    });
    publisher.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(finished.load(), receivers);
    EXPECT_EQ(watch.receiver_count(), 0u);
}

TEST(SeqWatch, CancellingTheWaitEndsIt) {
    asio::io_context io;
    pylk::SeqWatch watch;
    auto rx = watch.subscribe(io.get_executor());
    std::optional<bool> woke;
    asio::cancellation_signal cancel;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { woke = co_await rx.wait_until(Clock::now() + 1h); },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::steady_timer later(io, 10ms);
    later.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    io.run();
    EXPECT_EQ(woke, false);
}

// A wait that timed out, then a publication while nobody waits: later publications
// must still wake later waits, not leave them asleep until their deadlines.
TEST(SeqWatch, PublicationsWakeWaitsAfterOneTimedOut) {
    asio::io_context io;
    pylk::SeqWatch watch;
    auto rx = watch.subscribe(io.get_executor());
    std::optional<bool> woke;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { woke = co_await rx.wait_until(Clock::now() + 1ms); }, asio::detached);
    io.run();
    ASSERT_EQ(woke, false);

    watch.publish(1);  // nobody waits
    io.restart();
    io.poll();
    for (std::uint64_t n = 2; n <= 4; ++n) {
        rx.mark_seen();
        woke.reset();
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { woke = co_await rx.wait_until(Clock::now() + 1h); }, asio::detached);
        io.restart();
        io.poll();
        ASSERT_FALSE(woke.has_value());
        watch.publish(n);
        const auto give_up = Clock::now() + 60s;
        while (!woke && Clock::now() < give_up) io.run_one_for(100ms);
        ASSERT_EQ(woke, true) << "publication " << n << " did not wake the wait";
    }
}
