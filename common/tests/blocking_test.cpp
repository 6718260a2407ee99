#include "common/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace asio = boost::asio;

TEST(BlockingPool, ValuesAndFailuresComeBackOnTheCallersThread) {
    common::BlockingPool pool(2);
    asio::io_context io;
    // A named closure: the coroutine reads its captures after this statement.
    auto body = [&]() -> asio::awaitable<std::string> {
        const auto caller = std::this_thread::get_id();
        auto where = [] { return std::this_thread::get_id(); };
        auto ran_on = *co_await common::run_blocking(pool, where);
        EXPECT_NE(ran_on, caller);
        EXPECT_EQ(std::this_thread::get_id(), caller);  // resumed where it waited

        auto fails = []() -> int { throw std::runtime_error("disk gone"); };
        auto failed = co_await common::try_run_blocking(pool, fails);
        EXPECT_FALSE(failed.ok());
        auto works = [] { return 42; };
        auto worked = co_await common::try_run_blocking(pool, works);
        EXPECT_EQ(*worked, 42);

        auto throws = [] { throw std::logic_error("thrown"); };
        try {
            co_await common::run_blocking(pool, throws);
            ADD_FAILURE() << "the job's exception was not passed on";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "thrown");
        }
        co_return failed.error();
    };
    auto future = asio::co_spawn(io, body(), asio::use_future);
    io.run();
    EXPECT_EQ(future.get(), "blocking task failed: disk gone");
}
