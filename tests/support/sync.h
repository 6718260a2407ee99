// Runs an awaitable to completion on a private io_context (unit tests of handlers); the
// result needs no default value (it does not come back through the future itself).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <utility>

namespace test_support {

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    auto done = boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); }, boost::asio::use_future);
    io.run();
    done.get();
    return std::move(*out);
}

inline void run_sync(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    done.get();
}

}  // namespace test_support
