// Ctrl+C or a termination request (SIGINT, SIGTERM) ends the server.
#include "platform/interrupt.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace pylk::platform {

struct InterruptWatch::Notice {
    explicit Notice(boost::asio::any_io_executor executor) : signals(std::move(executor)) {}
    boost::asio::signal_set signals;
};

InterruptWatch::InterruptWatch(boost::asio::any_io_executor executor)
    : notice_(std::make_unique<Notice>(std::move(executor))) {
    boost::system::error_code ec;
    notice_->signals.add(SIGINT, ec);
    if (!ec) notice_->signals.add(SIGTERM, ec);
    if (ec) error_ = ec.message();
}

InterruptWatch::~InterruptWatch() = default;

boost::asio::awaitable<void> InterruptWatch::wait() {
    if (!error_.empty()) co_return;
    auto [ec, signal] = co_await notice_->signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) error_ = ec.message();
}

}  // namespace pylk::platform
