#include "files/download.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pylk::files {
namespace {

namespace asio = boost::asio;

// The ZIP task must never be left waiting for good on a pipe whose reader has gone,
// whenever the reader stops: before, between or during its sends. A pool thread kept
// that way is lost to every later download.
TEST(ZipPipe, AStopAlwaysReleasesTheSendingThread) {
    for (int round = 0; round < 400; ++round) {
        asio::io_context io;
        auto guard = asio::make_work_guard(io);
        std::thread runner([&] { io.run(); });
        auto pipe = std::make_shared<ZipPipe>(io.get_executor(), 1);

        // The reader takes a few chunks, then leaves a receive waiting, as the body does
        // while the connection is slow.
        const int takes = round % 5;
        asio::co_spawn(
            io,
            [pipe, takes]() -> asio::awaitable<void> {
                for (int i = 0; i <= takes; ++i) {
                    auto [ec, chunk] = co_await pipe->channel().async_receive(asio::as_tuple(asio::use_awaitable));
                    if (ec) co_return;
                }
            },
            asio::detached);

        std::atomic<int> sent{0};
        std::thread producer([&] {
            auto chunk = std::make_shared<const std::string>("data");
            while (pipe->send({}, chunk)) ++sent;
        });
        while (sent.load() < round % 3) std::this_thread::yield();
        asio::post(io, [pipe] { pipe->stop(); });

        producer.join();
        EXPECT_FALSE(pipe->send({}, nullptr)) << "a send after the stop fails at once";
        guard.reset();
        io.stop();
        runner.join();
    }
}

}  // namespace
}  // namespace pylk::files
