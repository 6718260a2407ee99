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

common::Result<void> Runtime::block_on(const std::function<boost::asio::awaitable<common::Result<void>>()>& task) {
    try {
        auto awaitable = task();
        auto future = boost::asio::co_spawn(context_, std::move(awaitable), boost::asio::use_future);
        return future.get();
    } catch (const std::exception& e) {
        return common::make_error(e.what());
    }
}

}  // namespace nimbra::app
