// Ctrl+C (and Ctrl+Break on Windows) or a termination request ends the server.
#include "platform/interrupt.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace pylk::platform {

// Asio's signal_set hears these on every system; on Windows the C runtime's console handler
// turns Ctrl+C into SIGINT and Ctrl+Break into SIGBREAK.
InterruptWatch::InterruptWatch(boost::asio::any_io_executor executor) : signals_(std::move(executor)) {
    boost::system::error_code ec;
    signals_.add(SIGINT, ec);
    if (!ec) signals_.add(SIGTERM, ec);
#ifdef SIGBREAK
    if (!ec) signals_.add(SIGBREAK, ec);
#endif
    if (ec) error_ = ec.message();
}

boost::asio::awaitable<void> InterruptWatch::wait() {
    if (!error_.empty()) co_return;
    auto [ec, signal] = co_await signals_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) error_ = ec.message();
}

}  // namespace pylk::platform
