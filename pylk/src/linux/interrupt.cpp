#include "platform/interrupt.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace pylk::platform {

InterruptWatch::InterruptWatch(boost::asio::any_io_executor executor) : signals_(std::move(executor)) {
    boost::system::error_code ec;
    signals_.add(SIGINT, ec);
    if (!ec) signals_.add(SIGTERM, ec);
    if (ec) error_ = ec.message();
}

boost::asio::awaitable<void> InterruptWatch::wait() {
    if (!error_.empty()) co_return;
    auto [ec, signal] = co_await signals_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) error_ = ec.message();
}

}  // namespace pylk::platform
