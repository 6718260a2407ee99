#include "app/runtime.h"

#include "common/result.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <exception>
#include <system_error>

namespace nimbra::app {

common::Result<std::unique_ptr<Runtime>> Runtime::create() {
    std::unique_ptr<Runtime> runtime(new Runtime);
    runtime->work_.emplace(runtime->context_.get_executor());
    unsigned count = std::max(2u, std::thread::hardware_concurrency());
    try {
        for (unsigned i = 0; i < count; ++i) runtime->threads_.emplace_back([r = runtime.get()] { r->context_.run(); });
    } catch (const std::system_error& e) {
        // The destructor joins the threads that did start.
        return common::make_error("failed to build the async runtime", e.what());
    }
    return runtime;
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    work_.reset();
    context_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

namespace {

// A task's exception becomes its error on the runtime's thread: an exception handed through
// the future would be one object shared by two threads, read here while that thread lets it
// go (counted inside the C++ library, where the thread checker cannot see the order).
boost::asio::awaitable<common::Result<void>> as_result(boost::asio::awaitable<common::Result<void>> task) {
    try {
        co_return co_await std::move(task);
    } catch (const std::exception& e) {
        co_return common::make_error(e.what());
    }
}

}  // namespace

common::Result<void> Runtime::block_on(const std::function<boost::asio::awaitable<common::Result<void>>()>& task) {
    try {
        auto future = boost::asio::co_spawn(context_, as_result(task()), boost::asio::use_future);
        return future.get();
    } catch (const std::exception& e) {
        return common::make_error(e.what());
    }
}

}  // namespace nimbra::app
