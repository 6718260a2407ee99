// Runs the wrapper's coroutines from a test on a small pool, as the application does.
#pragma once

#include "support/proc_state.h"
#include "support/run_on.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::test {

class AsyncRunner {
public:
    AsyncRunner() {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~AsyncRunner() {
        work_.reset();
        context_.stop();
        for (auto& t : threads_) t.join();
    }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return test_support::run_on(context_, std::move(task));
    }
    boost::asio::io_context& context() { return context_; }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{context_.get_executor()};
    std::vector<std::thread> threads_;
};

using test_support::process_gone;
using test_support::wait_gone;

}  // namespace nimbra::test
