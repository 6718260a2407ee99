#include "video/bounded_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace std::chrono_literals;

TEST(BoundedChannel, HoldsOneValueAndMakesTheSenderWaitForRoom) {
    auto [tx, rx] = pylk::make_bounded_channel<int>(1);
    ASSERT_TRUE(tx.send(1));
    std::atomic<bool> second_in{false};
    std::thread sender([&, tx = std::move(tx)]() mutable {
        second_in = tx.send(2);
    });
    // The sender cannot finish until a value is taken; whatever the timing, the
    // values arrive in order and the sender ends after the first is taken.
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    sender.join();
    EXPECT_TRUE(second_in);
    EXPECT_EQ(rx.recv(), std::nullopt);  // the sender is gone
}

TEST(BoundedChannel, AWaitingSenderLearnsThatTheReceiverIsGone) {
    auto [tx, rx] = pylk::make_bounded_channel<std::shared_ptr<int>>(1);
    auto value = std::make_shared<int>(7);
    ASSERT_TRUE(tx.send(value));
    auto blocked = std::async(std::launch::async, [&tx = tx, value] { return tx.send(value); });
    { auto gone = std::move(rx); }
    EXPECT_FALSE(blocked.get());
    EXPECT_TRUE(tx.closed());
    EXPECT_FALSE(tx.send(value));
    EXPECT_EQ(value.use_count(), 1);  // nothing queued is kept alive
}

TEST(BoundedChannel, TheReceiverDrainsWhatIsLeftAfterTheSenderIsGone) {
    auto [tx, rx] = pylk::make_bounded_channel<int>(2);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), std::nullopt);
}
