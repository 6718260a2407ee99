// The console's interrupt: Ctrl+C and Ctrl+Break, on Linux also SIGTERM, on Windows also
// closing the console window.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace pylk::platform {

// Takes over the interrupt notification as soon as it is constructed, so that a
// Ctrl+C that comes before anyone waits is still delivered to `wait`.
class InterruptWatch {
public:
    explicit InterruptWatch(boost::asio::any_io_executor executor);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Why the notification could not be installed; empty when it was.
    const std::string& error() const { return error_; }

    // Completes when the process is asked to stop (at once when installing failed).
    boost::asio::awaitable<void> wait();

private:
    struct Notice;  // the platform's way of hearing the interrupt
    std::unique_ptr<Notice> notice_;
    std::string error_;
};

}  // namespace pylk::platform
