// The multi-threaded async runtime of a long-running mode (the service worker): the one
// the session controller's tasks run on.
#pragma once

#include "common/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace nimbra::app {

class Runtime {
public:
    // One worker thread per processor, at least two; an error when they cannot start.
    static common::Result<std::unique_ptr<Runtime>> create();
    ~Runtime();  // stops the runtime and joins its threads
    // The same without destroying the context: I/O objects of the runtime may then still be
    // destroyed, and nothing of theirs runs any more. Idempotent.
    void stop();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs `task` on the runtime to its end, blocking the calling thread; an exception that
    // escapes it becomes its error.
    common::Result<void> block_on(const std::function<boost::asio::awaitable<common::Result<void>>()>& task);

    boost::asio::io_context& context() { return context_; }

private:
    Runtime() = default;

    boost::asio::io_context context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

}  // namespace nimbra::app
