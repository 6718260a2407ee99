// A pool for work that blocks (file-system calls, encoding, child processes, system
// services), so that the async runtime's threads never wait on it.
#pragma once

#include "common/result.h"

#include <boost/asio/awaitable.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace common {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads = 16) : pool_(threads) {}
    ~BlockingPool() { pool_.join(); }
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
    // Waits for the work queued so far; the destructor does the same.
    void join() { pool_.join(); }

private:
    boost::asio::thread_pool pool_;
};

// Runs `fn` on the pool; awaiting the result resumes on the caller's executor. An
// exception thrown by `fn` becomes this call's failure. The value comes in an optional
// (always set on success): a result type need not have a default value.
//
// Pass the job as a named variable, never as a temporary in the co_await expression:
// GCC 12 copies such temporaries into the coroutine frame byte by byte, which breaks
// any member that points into itself (a short std::string) and ends in a bad free.
template <class F>
auto run_blocking(BlockingPool& pool, F&& job) {
    using Job = std::decay_t<F>;
    using T = std::invoke_result_t<Job&>;
    if constexpr (std::is_void_v<T>) {
        return boost::asio::co_spawn(
            pool.executor(),
            [fn = Job(std::forward<F>(job))]() mutable -> boost::asio::awaitable<void> {
                fn();
                co_return;
            },
            boost::asio::use_awaitable);
    } else {
        return boost::asio::co_spawn(
            pool.executor(),
            [fn = Job(std::forward<F>(job))]() mutable -> boost::asio::awaitable<std::optional<T>> {
                co_return std::optional<T>(fn());
            },
            boost::asio::use_awaitable);
    }
}

// Like run_blocking, with the job's exception as the failure (described by its what())
// instead of thrown to the caller.
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<std::decay_t<F>&>>> try_run_blocking(BlockingPool& pool, F job) {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    static_assert(!std::is_void_v<T>, "a job run for its result returns one");
    try {
        std::optional<T> value = co_await run_blocking(pool, std::move(job));
        co_return Result<T>(std::move(*value));
    } catch (const std::exception& e) {
        co_return make_error(std::string("blocking task failed: ") + e.what());
    } catch (...) {
        co_return make_error("blocking task failed");
    }
}

}  // namespace common
