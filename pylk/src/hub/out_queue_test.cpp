#include "hub/out_queue.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace asio = boost::asio;

TEST(OutQueue, DrainsPushesFromOtherThreadsInOrderAndEndsWhenSendersAreGone) {
    asio::io_context io;
    auto [tx, rx] = pylk::make_out_queue(io.get_executor());
    std::vector<std::string> got;
    asio::co_spawn(
        io,
        [&rx = rx, &got]() -> asio::awaitable<void> {
            while (auto m = co_await rx.next()) got.push_back(m->text);
        },
        asio::detached);
    std::thread producer([tx = std::move(tx)] {
        for (int i = 0; i < 500; ++i) tx.push(pylk::OutMessage::make_text(std::to_string(i)));
    });
    producer.join();  // the last sender is gone now
    io.run();
    ASSERT_EQ(got.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

TEST(OutQueue, PushFailsWhenTheReceiverIsGone) {
    asio::io_context io;
    auto [tx, rx] = pylk::make_out_queue(io.get_executor());
    auto bytes = pylk::make_shared_bytes({1, 2, 3});
    EXPECT_TRUE(tx.push(pylk::OutMessage::make_binary(bytes)));
    EXPECT_EQ(rx.size(), 1u);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.push(pylk::OutMessage::make_binary(bytes)));
    EXPECT_EQ(bytes.use_count(), 1);  // the queued copy was dropped with the receiver
}

namespace {

std::vector<pylk::OutMessage> drain(pylk::OutReceiver& rx) {
    std::vector<pylk::OutMessage> out;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto m = co_await rx.next()) out.push_back(std::move(*m));
        },
        asio::detached);
    io.run();
    return out;
}

}  // namespace

TEST(OutQueue, PastItsByteBoundTheQueueDropsItsVideoQueuesTheCloseAndEnds) {
    asio::io_context io;
    auto [tx, rx] = pylk::make_out_queue(io.get_executor());
    tx.set_byte_bound(1000);
    auto frame = pylk::make_shared_bytes(std::vector<std::uint8_t>(300));
    EXPECT_TRUE(tx.push(pylk::OutMessage::make_text("hello")));  // 5 bytes
    EXPECT_TRUE(tx.push(pylk::OutMessage::make_binary(frame)));
    EXPECT_TRUE(tx.push(pylk::OutMessage::make_binary(frame)));
    EXPECT_TRUE(tx.push(pylk::OutMessage::make_text("ping")));
    EXPECT_TRUE(tx.push(pylk::OutMessage::make_binary(frame)));  // 909 bytes: within
    EXPECT_EQ(tx.queued_bytes(), 909u);
    EXPECT_FALSE(tx.has_ended());

    EXPECT_FALSE(tx.push(pylk::OutMessage::make_binary(frame)));  // 1209: past the bound
    EXPECT_TRUE(tx.has_ended());
    EXPECT_EQ(frame.use_count(), 1);  // the queued video is gone
    // Nothing more is queued, not even a text.
    EXPECT_FALSE(tx.push(pylk::OutMessage::make_text("ping")));

    std::optional<pylk::OutQueueEnd> end;
    asio::co_spawn(
        io, [&, &tx = tx]() -> asio::awaitable<void> { end = co_await tx.ended(); }, asio::detached);
    io.run();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->why, pylk::OutQueueEnd::Why::over_bound);
    EXPECT_EQ(end->queued_bytes, 909u);

    // The receiver gets the texts and the close, then nothing, though the sender lives on.
    auto got = drain(rx);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, "hello");
    EXPECT_EQ(got[1].text, "ping");
    EXPECT_EQ(got[2].text, R"({"t":"close"})");
    EXPECT_EQ(tx.queued_bytes(), 0u);
}

TEST(OutQueue, ADrainedQueueNeverReachesItsBound) {
    asio::io_context io;
    auto [tx, rx] = pylk::make_out_queue(io.get_executor());
    tx.set_byte_bound(1000);
    auto frame = pylk::make_shared_bytes(std::vector<std::uint8_t>(400));
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(tx.push(pylk::OutMessage::make_binary(frame))) << i;
        ASSERT_TRUE(tx.push(pylk::OutMessage::make_binary(frame))) << i;
        EXPECT_EQ(rx.size(), 2u);
        std::optional<pylk::OutMessage> a, b;
        asio::co_spawn(
            io,
            [&, &rx = rx]() -> asio::awaitable<void> {
                a = co_await rx.next();
                b = co_await rx.next();
            },
            asio::detached);
        io.run();
        io.restart();
        ASSERT_TRUE(a && b);
    }
    EXPECT_FALSE(tx.has_ended());
}

TEST(OutQueue, EndWithCloseEndsTheQueueForAViewerThatCannotCatchUp) {
    asio::io_context io;
    auto [tx, rx] = pylk::make_out_queue(io.get_executor());
    auto frame = pylk::make_shared_bytes(std::vector<std::uint8_t>(10));
    EXPECT_TRUE(tx.push(pylk::OutMessage::make_binary(frame)));
    tx.end_with_close();
    tx.end_with_close();  // once is enough
    EXPECT_FALSE(tx.push(pylk::OutMessage::make_binary(frame)));
    std::optional<pylk::OutQueueEnd> end;
    asio::co_spawn(
        io, [&, &tx = tx]() -> asio::awaitable<void> { end = co_await tx.ended(); }, asio::detached);
    io.run();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->why, pylk::OutQueueEnd::Why::told_to_close);
    auto got = drain(rx);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, R"({"t":"close"})");
}

TEST(OutQueue, TheBoundIs64MiBOrFourSecondsOfTheTargetRate) {
    struct Case {
        std::uint32_t kbps;
        std::uint64_t bound;
    };
    for (auto c : {Case{0, 64u << 20}, Case{30000, 64u << 20}, Case{134217, 64u << 20}, Case{200000, 100'000'000},
                   Case{4294967295u, 2'147'483'647'500ull}})
        EXPECT_EQ(pylk::out_queue_bound(c.kbps), c.bound) << c.kbps;
}
