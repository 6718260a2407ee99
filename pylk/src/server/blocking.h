// The blocking pool: threads for work that would stall the async runtime (file
// system calls, PNG encoding, building MP4 files).
#pragma once

#include "common/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace pylk {

namespace detail {
// The work as a task of its own (its frame owns `work`). The spawned task's result
// must have a default value; the work's result need not.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> call(F work) {
    co_return work();
}
}  // namespace detail

// Runs `work` on the pool and waits for it. A thrown exception becomes the failure,
// described by its what().
template <class F>
boost::asio::awaitable<common::Result<std::invoke_result_t<F>>> run_blocking(boost::asio::thread_pool& pool, F work) {
    using T = std::invoke_result_t<F>;
    try {
        std::optional<T> value =
            co_await boost::asio::co_spawn(pool, detail::call(std::move(work)), boost::asio::use_awaitable);
        co_return common::Result<T>(std::move(*value));
    } catch (const std::exception& e) {
        co_return common::make_error(std::string("blocking task failed: ") + e.what());
    } catch (...) {
        co_return common::make_error("blocking task failed");
    }
}

}  // namespace pylk
