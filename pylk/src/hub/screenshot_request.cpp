#include "hub/screenshot_request.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pylk {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

ScreenshotRequest::ScreenshotRequest(asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

void ScreenshotRequest::fill(std::shared_ptr<const Screenshot> shot) {
    if (filled_.exchange(true, std::memory_order_acq_rel)) return;
    slot_.try_send(boost::system::error_code{}, std::move(shot));
}

asio::awaitable<std::shared_ptr<const Screenshot>> ScreenshotRequest::wait(
    std::chrono::steady_clock::duration deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto first = co_await (slot_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    std::shared_ptr<const Screenshot> shot;
    if (first.index() == 0) {
        auto& received = std::get<0>(first);
        if (!std::get<0>(received)) shot = std::move(std::get<1>(received));
    }
    if (!shot) closed_.store(true, std::memory_order_release);
    co_return shot;
}

}  // namespace pylk
