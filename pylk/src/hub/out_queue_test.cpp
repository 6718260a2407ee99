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
    asio::co_spawn(io, [&rx = rx, &got]() -> asio::awaitable<void> {
        while (auto m = co_await rx.next()) got.push_back(m->text);
    }, asio::detached);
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
