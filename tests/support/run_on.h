// Runs one task on a context that other threads run, and waits for its result; the result
// needs no default value (it does not come back through the future itself).
//
//   auto started = test_support::run_on(context, controller::start_session(c, options));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <utility>

namespace test_support {

template <class T>
T run_on(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
    std::optional<T> out;
    boost::asio::co_spawn(
        context, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        boost::asio::use_future)
        .get();
    return std::move(*out);
}

inline void run_on(boost::asio::io_context& context, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(context, std::move(task), boost::asio::use_future).get();
}

}  // namespace test_support
