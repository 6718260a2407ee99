#include "platform/interrupt.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace pylk::platform {

boost::asio::awaitable<void> wait_for_interrupt(std::string& error) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    asio::signal_set signals(executor);
    signals.add(SIGINT, ec);
    if (!ec) signals.add(SIGTERM, ec);
    if (ec) {
        error = ec.message();
        co_return;
    }
    auto [wait_ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (wait_ec) error = wait_ec.message();
}

}  // namespace pylk::platform
