// The console's interrupt (Ctrl+C; on Linux also SIGTERM).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

namespace pylk::platform {

// Completes when the process is asked to stop. When the notification cannot be
// installed it completes at once with the reason in `error`.
boost::asio::awaitable<void> wait_for_interrupt(std::string& error);

}  // namespace pylk::platform
