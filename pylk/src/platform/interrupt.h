// The console's interrupt (Ctrl+C; on Linux also SIGTERM).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include <string>

namespace pylk::platform {

// Takes over the interrupt notification as soon as it is constructed, so that a
// Ctrl+C that comes before anyone waits is still delivered to `wait`.
class InterruptWatch {
public:
    explicit InterruptWatch(boost::asio::any_io_executor executor);

    // Why the notification could not be installed; empty when it was.
    const std::string& error() const { return error_; }

    // Completes when the process is asked to stop (at once when installing failed).
    boost::asio::awaitable<void> wait();

private:
    boost::asio::signal_set signals_;
    std::string error_;
};

}  // namespace pylk::platform
