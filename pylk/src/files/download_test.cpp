#include "files/download.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace pylk::files {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io_context running on a thread of its own for the test's length.
struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::thread runner{[this] { io.run(); }};
    ~Runtime() {
        guard.reset();
        io.stop();
        runner.join();
    }
};

// The ZIP task must never be left waiting for good on a pipe whose reader has gone,
// whenever the reader stops: before, between or during its sends. A pool thread kept
// that way is lost to every later download.
TEST(ZipPipe, AStopAlwaysReleasesTheSendingThread) {
    for (int round = 0; round < 400; ++round) {
        Runtime rt;
        auto pipe = std::make_shared<ZipPipe>(rt.io.get_executor(), 1);

        // The reader takes a few chunks, then leaves a receive waiting, as the body does
        // while the connection is slow.
        const int takes = round % 5;
        asio::co_spawn(
            rt.io,
            [pipe, takes]() -> asio::awaitable<void> {
                for (int i = 0; i <= takes; ++i) {
                    if (!co_await pipe->receive()) co_return;
                }
            },
            asio::detached);

        std::atomic<int> sent{0};
        std::thread producer([&] {
            auto chunk = std::make_shared<const std::string>("data");
            while (pipe->send({false, chunk})) ++sent;
        });
        while (sent.load() < round % 3) std::this_thread::yield();
        asio::post(rt.io, [pipe] { pipe->stop(); });

        producer.join();
        EXPECT_FALSE(pipe->send({})) << "a send after the stop fails at once";
    }
}

// A receive that is cancelled (its stream was reset while it waited) leaves the pipe as
// it was: the task's next sends still find their room, and a stop still ends them.
// Boost's channel stops buffering after such a cancel, and the task's next send waited
// for a receiver that never came.
TEST(ZipPipe, ACancelledReceiveLeavesThePipeWorking) {
    Runtime rt;
    auto pipe = std::make_shared<ZipPipe>(rt.io.get_executor(), 2);
    asio::cancellation_signal cancel;
    std::promise<bool> first;
    asio::co_spawn(
        rt.io, [pipe]() -> asio::awaitable<bool> { co_return (co_await pipe->receive()).has_value(); },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, bool got) { first.set_value(got); }));
    asio::post(rt.io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_FALSE(first.get_future().get()) << "the cancelled receive took nothing";

    // Two sends fit the room without a receiver; they must not wait for one.
    auto sends = std::async(std::launch::async, [&] {
        auto chunk = std::make_shared<const std::string>("x");
        return pipe->send({false, chunk}) && pipe->send({false, chunk});
    });
    ASSERT_EQ(sends.wait_for(30s), std::future_status::ready) << "a send with room waited";
    EXPECT_TRUE(sends.get());

    // A later receive gets them in order; the third send waits for room until the stop.
    std::promise<int> received;
    asio::co_spawn(
        rt.io,
        [pipe]() -> asio::awaitable<int> {
            int n = 0;
            for (; n < 2; ++n) {
                auto item = co_await pipe->receive();
                if (!item) break;
            }
            co_return n;
        },
        [&](std::exception_ptr, int n) { received.set_value(n); });
    EXPECT_EQ(received.get_future().get(), 2);
    auto blocked = std::async(std::launch::async, [&] {
        auto chunk = std::make_shared<const std::string>("y");
        return pipe->send({false, chunk}) && pipe->send({false, chunk}) && pipe->send({false, chunk});
    });
    EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout) << "a full pipe holds the task back";
    asio::post(rt.io, [pipe] { pipe->stop(); });
    ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
}

}  // namespace
}  // namespace pylk::files
