// A multi-threaded Asio runtime for tests of coroutine code, as the applications have one.
// Every wait has a deadline far beyond what a loaded machine needs, so a hang fails the
// test instead of blocking the run.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace test_support {

class AsyncRuntime {
public:
    explicit AsyncRuntime(int threads = 3) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~AsyncRuntime() {
        work_.reset();
        context_.stop();
        for (auto& t : threads_) t.join();
    }
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    // Runs `task` on a strand of its own and waits for its result.
    template <class T>
    T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto future = spawn(std::move(task));
        if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish");
        return future.get();
    }
    // Starts `task` on a strand of its own; its result comes through the future.
    template <class T>
    std::future<T> spawn(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(boost::asio::make_strand(context_), std::move(task), boost::asio::use_future);
    }

    boost::asio::any_io_executor executor() { return context_.get_executor(); }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{context_.get_executor()};
    std::vector<std::thread> threads_;
};

// Polls `condition` until it holds or `limit` passes: whether it held.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace test_support
