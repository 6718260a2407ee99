#include "common/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

TEST(Channel, DeliversInOrderAndClosesWhenTheLastSenderGoes) {
    auto [tx, rx] = common::make_channel<int>();
    std::thread producer([tx = std::move(tx)] {
        auto copy = tx;
        for (int i = 0; i < 1000; ++i) (i % 2 ? tx : copy).send(i);
    });
    int expected = 0;
    while (auto v = rx.recv()) EXPECT_EQ(*v, expected++);
    producer.join();
    EXPECT_EQ(expected, 1000);
    EXPECT_TRUE(rx.closed());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = common::make_channel<std::string>();
    EXPECT_TRUE(tx.send("a"));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send("b"));
}

TEST(Channel, RecvForTimesOut) {
    auto [tx, rx] = common::make_channel<int>();
    EXPECT_FALSE(rx.recv_for(std::chrono::milliseconds(10)));
    EXPECT_FALSE(rx.closed());
    tx.send(7);
    EXPECT_EQ(rx.try_recv(), 7);
}

// A receiver moved over another ends the channel it held, as if it had gone: its senders
// fail instead of filling a queue nobody reads.
TEST(Channel, AReceiverAssignedOverClosesTheChannelItHeld) {
    auto [tx1, rx1] = common::make_channel<int>();
    auto [tx2, rx2] = common::make_channel<int>();
    rx1 = std::move(rx2);
    EXPECT_FALSE(tx1.send(1));
    EXPECT_TRUE(tx2.send(2));
    EXPECT_EQ(rx1.try_recv(), 2);
}

TEST(BoundedChannel, HoldsOneValueAndMakesTheSenderWaitForRoom) {
    auto [tx, rx] = common::make_bounded_channel<int>(1);
    ASSERT_TRUE(tx.send(1));
    std::atomic<bool> second_in{false};
    std::thread sender([&, tx = std::move(tx)]() mutable { second_in = tx.send(2); });
    // The sender cannot finish until a value is taken; whatever the timing, the
    // values arrive in order and the sender ends after the first is taken.
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    sender.join();
    EXPECT_TRUE(second_in);
    EXPECT_EQ(rx.recv(), std::nullopt);  // the sender is gone
}

TEST(BoundedChannel, AWaitingSenderLearnsThatTheReceiverIsGone) {
    auto [tx, rx] = common::make_bounded_channel<std::shared_ptr<int>>(1);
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
    auto [tx, rx] = common::make_bounded_channel<int>(2);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), std::nullopt);
}
