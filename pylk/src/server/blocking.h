// The pool that runs every blocking file-system call of the handlers, so that the
// connections' threads never wait on a disk.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace pylk {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads = 16) : pool_(threads) {}
    ~BlockingPool() { pool_.join(); }
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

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

}  // namespace pylk
