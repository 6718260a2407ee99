#include "async/channel.h"
#include "async/mutex.h"
#include "async/oneshot.h"
#include "async/task.h"
#include "async/watch.h"
#include "support/async_runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace nimbra::async;
using namespace asio::experimental::awaitable_operators;

namespace {

// Each task runs on a strand of its own, as the session's tasks do.
using Runtime = test_support::AsyncRuntime;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Races `work` against a long timer: true when `work` finished first. Used to show that
// something does NOT complete without waiting for it forever: the timer is the loser
// in every passing run, so its length only matters when the test fails.
template <class T>
asio::awaitable<bool> finishes_before(asio::awaitable<T> work, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto which = co_await (std::move(work) || timer.async_wait(asio::use_awaitable));
    co_return which.index() == 0;
}

}  // namespace

TEST(Watch, ReceiverSeesOnlyTheLatestOfSeveralChanges) {
    Runtime rt;
    auto [tx, rx] = make_watch<int>(0);
    EXPECT_FALSE(rx.has_changed());
    tx.send_replace(1);
    tx.send_replace(2);
    tx.send_replace(3);
    EXPECT_TRUE(rt.run([](WatchReceiver<int>& r) -> asio::awaitable<bool> { co_return co_await r.changed(); }(rx)));
    EXPECT_EQ(rx.borrow_and_update(), 3);
    EXPECT_FALSE(rx.has_changed());
    // The three changes reach it as one: a second wait does not end by itself.
    EXPECT_FALSE(rt.run(finishes_before(rx.changed(), 200ms)));
}

TEST(Watch, TheTwoSendFormsWithoutReceivers) {
    auto [tx, rx] = make_watch<std::string>("old");
    { auto dropped = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    // A value someone must receive is handed back and the old one stays.
    auto back = tx.send("new");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, "new");
    EXPECT_EQ(tx.borrow(), "old");
    // The counting forms change the value all the same, and a later subscriber starts from it.
    tx.send_replace("kept");
    EXPECT_EQ(tx.borrow(), "kept");
    auto late = tx.subscribe();
    EXPECT_FALSE(late.has_changed());
    tx.send_modify([](std::string& s) { s = s; });  // same value: still a change
    EXPECT_TRUE(late.has_changed());
    EXPECT_FALSE(tx.send("received").has_value());
    EXPECT_EQ(late.borrow(), "received");
}

TEST(Watch, CopiedReceiversKeepTheirOwnSeenVersion) {
    Runtime rt;
    auto [tx, rx] = make_watch<int>(0);
    tx.send_replace(1);
    auto copy = rx;
    EXPECT_EQ(rx.borrow_and_update(), 1);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(copy.has_changed());
    EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(Watch, WaitersWakeOnAChangeAndEndAtOnceWhenEverySenderIsGone) {
    Runtime rt;
    auto [tx, rx] = make_watch<int>(0);
    auto second = tx;
    std::vector<std::future<bool>> waits;
    for (int i = 0; i < 4; ++i) {
        WatchReceiver<int> r = rx;
        waits.push_back(asio::co_spawn(
            rt.executor(), [](WatchReceiver<int> r) -> asio::awaitable<bool> { co_return co_await r.changed(); }(r),
            asio::use_future));
    }
    tx.send_replace(7);
    for (auto& w : waits) {
        ASSERT_EQ(w.wait_for(60s), std::future_status::ready);
        EXPECT_TRUE(w.get());
    }
    rx.borrow_and_update();
    auto pending = asio::co_spawn(
        rt.executor(), [](WatchReceiver<int> r) -> asio::awaitable<bool> { co_return co_await r.changed(); }(rx),
        asio::use_future);
    { auto gone = std::move(tx); }
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);  // one sender is left
    { auto gone = std::move(second); }
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(pending.get());
    EXPECT_TRUE(rx.senders_gone());
}

TEST(Watch, ACancelledWaitLeavesTheWatchUsable) {
    Runtime rt;
    auto [tx, rx] = make_watch<int>(0);
    EXPECT_FALSE(rt.run(finishes_before(rx.changed(), 50ms)));
    tx.send_replace(5);
    EXPECT_TRUE(rt.run(finishes_before(rx.changed(), 60000ms)));
    EXPECT_EQ(rx.borrow(), 5);
}

TEST(BoundedChannel, ARoomyQueueThenFullThenRoomAgain) {
    Runtime rt;
    auto [tx, rx] = make_channel<int>(4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(tx.try_send(i), TrySend::sent);
    EXPECT_EQ(tx.try_send(99), TrySend::full);
    // A waiting send goes through as soon as the receiver makes room.
    auto blocked = asio::co_spawn(rt.executor(), tx.send(4), asio::use_future);
    EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(rx.try_recv(), 0);
    ASSERT_EQ(blocked.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(blocked.get().ok());
    std::vector<int> got;
    while (auto v = rx.try_recv()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
}

// A put past the capacity: a full queue takes it at once, in its place behind what was
// queued; the bounded puts find the queue full until the receiver has taken it below the
// capacity again; only a gone receiver refuses it.
TEST(BoundedChannel, APutPastTheCapacityIsTakenInOrderAndTheBoundHoldsForTheOthers) {
    Runtime rt;
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_EQ(tx.try_send(0), TrySend::sent);
    EXPECT_EQ(tx.try_send(1), TrySend::sent);
    EXPECT_EQ(tx.send_past_capacity(2), TrySend::sent);
    EXPECT_EQ(tx.send_past_capacity(3), TrySend::sent);
    EXPECT_EQ(tx.try_send(99), TrySend::full);
    EXPECT_FALSE(rt.run(finishes_before(tx.room(), 100ms))) << "no room while above the capacity";
    auto waiting = asio::co_spawn(rt.executor(), tx.send(4), asio::use_future);
    EXPECT_EQ(rx.try_recv(), 0);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "two left: still at the capacity";
    EXPECT_EQ(rx.try_recv(), 2);
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(waiting.get().ok());
    EXPECT_EQ(rx.try_recv(), 3);
    EXPECT_EQ(rx.try_recv(), 4);
    rx.close();
    EXPECT_EQ(tx.send_past_capacity(5), TrySend::closed);
}

TEST(BoundedChannel, SendsFailWithChannelClosedOnceTheReceiverIsGone) {
    Runtime rt;
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_EQ(tx.try_send(1), TrySend::sent);
    auto waiting = asio::co_spawn(rt.executor(), tx.send(2), asio::use_future);
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    { auto gone = std::move(rx); }
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    auto result = waiting.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "channel closed");
    EXPECT_EQ(tx.try_send(3), TrySend::closed);
    auto later = rt.run(tx.send(4));
    EXPECT_EQ(later.error(), "channel closed");
    EXPECT_TRUE(tx.is_closed());
}

TEST(BoundedChannel, TheReceiverDrainsWhatIsQueuedAfterTheLastSenderIsGone) {
    Runtime rt;
    auto [tx, rx] = make_channel<std::string>(8);
    {
        auto a = std::move(tx);
        auto b = a;
        EXPECT_EQ(a.try_send("one"), TrySend::sent);
        EXPECT_EQ(b.try_send("two"), TrySend::sent);
    }
    EXPECT_TRUE(rx.senders_gone());
    EXPECT_EQ(rt.run(rx.recv()), "one");
    EXPECT_EQ(rt.run(rx.recv()), "two");
    EXPECT_EQ(rt.run(rx.recv()), std::nullopt);
}

TEST(BoundedChannel, AProbeWaitsForAValueWithoutTakingIt) {
    Runtime rt;
    auto [tx, rx] = make_channel<int>(2);
    auto probe = rx.probe();
    auto waiting = rt.spawn(probe.ready());
    EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(tx.try_send(7), TrySend::sent);
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(rt.run(probe.ready())) << "the value is still queued";
    EXPECT_EQ(rx.try_recv(), 7);
    auto closing = rt.spawn(probe.ready());
    { auto gone = std::move(tx); }
    EXPECT_FALSE(closing.get()) << "every sender gone, nothing queued";
}

// The value a probe was woken for is taken by the receiver before the probe looks: the
// probe goes on waiting while senders are left, and never reports the end. Tried with the
// receiver taking the value after every number of the probe's steps, so that one of them
// falls between the probe's wake-up and its look.
TEST(BoundedChannel, AProbeWhoseValueWasTakenFirstWaitsForTheNext) {
    for (int steps = 0; steps < 16; ++steps) {
        SCOPED_TRACE(steps);
        asio::io_context io;
        auto [tx, rx] = make_channel<int>(2);
        auto probe = rx.probe();
        auto waiting = asio::co_spawn(io, probe.ready(), asio::use_future);
        io.poll();
        ASSERT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
        EXPECT_EQ(tx.try_send(7), TrySend::sent);
        io.restart();
        for (int i = 0; i < steps; ++i) io.poll_one();
        (void)rx.try_recv();
        io.restart();
        io.poll();
        if (waiting.wait_for(0ms) == std::future_status::ready) {
            EXPECT_TRUE(waiting.get()) << "an empty queue with a sender left is no end";
            continue;
        }
        EXPECT_EQ(tx.try_send(8), TrySend::sent);
        io.restart();
        io.poll();
        ASSERT_EQ(waiting.wait_for(0ms), std::future_status::ready);
        EXPECT_TRUE(waiting.get());
    }
}

TEST(BoundedChannel, ManyProducersOneConsumerLoseNothing) {
    Runtime rt(4);
    auto [tx, rx] = make_channel<int>(3);
    constexpr int producers = 4, each = 500;
    for (int p = 0; p < producers; ++p) {
        asio::co_spawn(
            rt.executor(),
            [](Sender<int> s, int base) -> asio::awaitable<void> {
                for (int i = 0; i < each; ++i) {
                    int v = base + i;
                    (void)co_await s.send(v);
                }
            }(tx, p * each),
            asio::detached);
    }
    { auto gone = std::move(tx); }
    auto received = rt.run([](Receiver<int>& r) -> asio::awaitable<std::vector<int>> {
        std::vector<int> all;
        while (auto v = co_await r.recv()) all.push_back(*v);
        co_return all;
    }(rx));
    ASSERT_EQ(received.size(), std::size_t(producers * each));
    std::sort(received.begin(), received.end());
    for (int i = 0; i < producers * each; ++i) EXPECT_EQ(received[i], i);
}

// The order at the end of a queue: a receiver waiting while the last sender goes gets
// every queued value first and only then the end; closing drops queued values at once.
TEST(BoundedChannel, TheEndComesAfterTheQueuedValuesAndCloseDropsThemAtOnce) {
    Runtime rt;
    {
        auto [tx, rx] = make_channel<int>(4);
        auto drained = asio::co_spawn(
            rt.executor(),
            [](Receiver<int>& r) -> asio::awaitable<std::vector<int>> {
                std::vector<int> all;
                while (auto v = co_await r.recv()) all.push_back(*v);
                co_return all;
            }(rx),
            asio::use_future);
        auto other = tx;
        ASSERT_EQ(rt.run(tx.send(1)).ok(), true);
        ASSERT_EQ(other.try_send(2), TrySend::sent);
        { auto gone = std::move(tx); }
        ASSERT_EQ(other.try_send(3), TrySend::sent);
        { auto gone = std::move(other); }
        ASSERT_EQ(drained.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(drained.get(), (std::vector<int>{1, 2, 3}));
    }
    {
        auto [tx, rx] = make_channel<std::shared_ptr<int>>(4);
        auto value = std::make_shared<int>(7);
        ASSERT_EQ(tx.try_send(value), TrySend::sent);
        EXPECT_EQ(value.use_count(), 2);
        rx.close();
        EXPECT_EQ(value.use_count(), 1);  // dropped by the close, not by a later receive
        EXPECT_EQ(tx.try_send(value), TrySend::closed);
        EXPECT_EQ(value.use_count(), 1);
    }
}

// A receive that loses a race (its task cancelled while it waits) takes nothing off the
// queue, and the queue stays buffered afterwards: puts that find room still succeed at once.
TEST(BoundedChannel, ACancelledReceiveLosesNothingAndKeepsTheBuffer) {
    Runtime rt(4);
    auto [tx, rx] = make_channel<int>(8);
    constexpr int total = 2000;
    std::thread producer([tx = tx] {
        for (int i = 0; i < total; ++i) {
            for (;;) {
                auto r = tx.try_send(i);
                if (r == TrySend::sent) break;
                std::this_thread::yield();
            }
        }
    });
    { auto gone = std::move(tx); }
    // The select runs on one strand, as the session's tasks do.
    auto race = asio::co_spawn(
        asio::make_strand(rt.executor()),
        [](Receiver<int>& r) -> asio::awaitable<std::vector<int>> {
            std::vector<int> all;
            int lost_races = 0;
            for (;;) {
                asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(50));
                auto which = co_await (r.recv() || timer.async_wait(asio::use_awaitable));
                if (which.index() == 1) {
                    ++lost_races;
                    continue;
                }
                auto value = std::get<0>(std::move(which));
                if (!value) break;
                all.push_back(*value);
            }
            (void)lost_races;
            co_return all;
        }(rx),
        asio::use_future);
    ASSERT_EQ(race.wait_for(60s), std::future_status::ready);
    auto received = race.get();
    producer.join();
    ASSERT_EQ(received.size(), std::size_t(total));
    for (int i = 0; i < total; ++i) ASSERT_EQ(received[i], i);

    // Many cancelled receives on an empty queue, then a put: it goes in without a receiver.
    auto [tx2, rx2] = make_channel<int>(2);
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(rt.run(finishes_before(rx2.recv(), 1ms)));
    }
    EXPECT_EQ(tx2.try_send(1), TrySend::sent);
    EXPECT_EQ(tx2.try_send(2), TrySend::sent);
    EXPECT_EQ(tx2.try_send(3), TrySend::full);
    EXPECT_EQ(rt.run(rx2.recv()), 1);
    EXPECT_EQ(rt.run(rx2.recv()), 2);
}

// Several sends wait for room in a full queue; the first of them gives up (its select lost):
// the others still go in as room comes, in order.
TEST(BoundedChannel, AWaitingSendThatGivesUpBeforeOthersLeavesThemWaiting) {
    Runtime rt;
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_EQ(tx.try_send(0), TrySend::sent);
    auto first = rt.spawn(finishes_before(tx.send(1), 300ms));
    std::this_thread::sleep_for(50ms);  // enrolled before the others
    std::vector<std::future<common::Result<void>>> others;
    for (int i = 2; i < 5; ++i) {
        others.push_back(rt.spawn(tx.send(i)));
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(first.get()) << "no room came: it gave up";
    std::vector<int> got;
    for (int i = 0; i < 4; ++i) {
        auto value = rt.run(rx.recv());
        ASSERT_TRUE(value);
        got.push_back(*value);
    }
    for (auto& sent : others) EXPECT_TRUE(sent.get());
    std::sort(got.begin() + 1, got.end());
    EXPECT_EQ(got, (std::vector<int>{0, 2, 3, 4}));
}

TEST(Oneshot, ValueSenderGoneAndReceiverGone) {
    Runtime rt;
    {
        auto [tx, rx] = make_oneshot<std::string>();
        auto pending = asio::co_spawn(rt.executor(), rx.recv(), asio::use_future);
        EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
        EXPECT_FALSE(tx.send("done").has_value());
        ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(pending.get(), "done");
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        { auto gone = std::move(tx); }
        EXPECT_EQ(rt.run(rx.recv()), std::nullopt);
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.receiver_gone());
        EXPECT_EQ(tx.send(5), 5);
    }
}

TEST(AsyncMutex, OneHolderAtATimeAcrossWaits) {
    Runtime rt(4);
    auto mutex = std::make_shared<AsyncMutex<int>>(0);
    std::atomic<int> inside{0}, most{0};
    std::vector<std::future<void>> tasks;
    for (int t = 0; t < 8; ++t) {
        tasks.push_back(asio::co_spawn(
            rt.executor(),
            [](std::shared_ptr<AsyncMutex<int>> m, std::atomic<int>& inside,
               std::atomic<int>& most) -> asio::awaitable<void> {
                for (int i = 0; i < 25; ++i) {
                    auto guard = co_await m->lock();
                    int now = ++inside;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                    int value = *guard;
                    co_await sleep_for(0ms);  // a wait while holding it
                    *guard = value + 1;
                    --inside;
                }
            }(mutex, inside, most),
            asio::use_future));
    }
    for (auto& t : tasks) {
        ASSERT_EQ(t.wait_for(60s), std::future_status::ready);
        t.get();
    }
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(*rt.run(mutex->lock()), 200);
}

TEST(AsyncMutex, AWaiterThatGivesUpDoesNotKeepTheLock) {
    Runtime rt;
    AsyncMutex<int> mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());
    EXPECT_FALSE(rt.run(finishes_before(mutex.lock(), 50ms)));
    held->unlock();
    auto again = mutex.try_lock();
    EXPECT_TRUE(again.has_value());
}

TEST(TaskHandle, WaitWithALimitThenAbort) {
    Runtime rt;
    auto [gate_tx, gate_rx] = make_oneshot<int>();
    auto handle = TaskHandle::spawn(rt.executor(), [](OneshotReceiver<int> rx) -> asio::awaitable<void> {
        (void)co_await rx.recv();  // never sent: only an abort ends this task
    }(std::move(gate_rx)));
    EXPECT_FALSE(rt.run(handle.wait_for(100ms)));
    EXPECT_FALSE(handle.is_finished());
    handle.abort();
    EXPECT_TRUE(rt.run(handle.wait_for(60s)));
    EXPECT_TRUE(handle.is_finished());
    handle.abort();                        // an ended task: nothing happens
    EXPECT_TRUE(gate_tx.receiver_gone());  // the aborted task released what it held
}

TEST(TaskHandle, AFailingTaskEndsAndItsFailureIsKept) {
    Runtime rt;
    auto handle = TaskHandle::spawn(rt.executor(), []() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("boom");
    }());
    EXPECT_TRUE(rt.run(handle.wait_for(60s)));
    ASSERT_TRUE(handle.failure());
    EXPECT_THROW(std::rethrow_exception(handle.failure()), std::runtime_error);
}

TEST(TaskHandle, AnAbortReachesATaskSleepingOnATimer) {
    Runtime rt;
    std::atomic<bool> woke{false};
    auto handle = TaskHandle::spawn(rt.executor(), [](std::atomic<bool>& woke) -> asio::awaitable<void> {
        co_await sleep_for(std::chrono::milliseconds(3600 * 1000));
        woke = true;
    }(woke));
    handle.abort();
    EXPECT_TRUE(rt.run(handle.wait_for(60s)));
    EXPECT_FALSE(woke.load());
}

TEST(TaskHandle, AnAbortedTaskReleasesTheLockItHeld) {
    Runtime rt;
    auto slot = std::make_shared<AsyncMutex<std::optional<int>>>();
    auto [gate_tx, gate_rx] = make_oneshot<int>();
    std::atomic<bool> holding{false};
    auto holder = TaskHandle::spawn(rt.executor(),
                                    [](std::shared_ptr<AsyncMutex<std::optional<int>>> slot, OneshotReceiver<int> rx,
                                       std::atomic<bool>& holding) -> asio::awaitable<void> {
                                        auto guard = co_await slot->lock();
                                        *guard = 1;
                                        holding = true;
                                        (void)co_await rx.recv();  // waits with the lock held
                                    }(slot, std::move(gate_rx), holding));
    for (auto until = std::chrono::steady_clock::now() + 60s; !holding && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(holding.load());
    EXPECT_FALSE(slot->try_lock().has_value());
    holder.abort();
    auto value = rt.run([](std::shared_ptr<AsyncMutex<std::optional<int>>> slot) -> asio::awaitable<int> {
        auto guard = co_await slot->lock();  // waits until the abort has dropped the holder's guard
        co_return guard->value_or(0);
    }(slot));
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(rt.run(holder.wait_for(60s)));
}
