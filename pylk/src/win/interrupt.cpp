// Ctrl+C, Ctrl+Break and closing the console window end the server through the console's
// control handler, which the system calls on a thread of its own.
#include "platform/interrupt.h"

#include "common/win/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace pylk::platform {
namespace {

using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Windows ends the process as soon as the handler returns from a close notice, and after
// about 5 s in any case; the orderly shut-down exits by itself well within that.
constexpr DWORD close_grace_ms = 5000;

std::mutex watches_lock;
std::vector<Channel*> watches;  // guarded by watches_lock

BOOL WINAPI on_console_control(DWORD type) {
    // A logoff or the system's shut-down is not a request to this program: the system's
    // default handling stays.
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
    {
        std::lock_guard lock(watches_lock);
        // Before start-up has a watch (and after), the system's default ends the process.
        if (watches.empty()) return FALSE;
        for (Channel* channel : watches) channel->try_send(boost::system::error_code{});
    }
    if (type == CTRL_CLOSE_EVENT) ::Sleep(close_grace_ms);
    return TRUE;
}

}  // namespace

struct InterruptWatch::Notice {
    explicit Notice(boost::asio::any_io_executor executor) : channel(std::move(executor), 1) {}
    Channel channel;  // one pending interrupt is enough: more say nothing new
};

InterruptWatch::InterruptWatch(boost::asio::any_io_executor executor)
    : notice_(std::make_unique<Notice>(std::move(executor))) {
    static const DWORD installed = ::SetConsoleCtrlHandler(on_console_control, TRUE) ? ERROR_SUCCESS : ::GetLastError();
    if (installed != ERROR_SUCCESS) {
        error_ = common::win::error_text(installed);
        return;
    }
    std::lock_guard lock(watches_lock);
    watches.push_back(&notice_->channel);
}

InterruptWatch::~InterruptWatch() {
    std::lock_guard lock(watches_lock);
    std::erase(watches, &notice_->channel);
}

boost::asio::awaitable<void> InterruptWatch::wait() {
    if (!error_.empty()) co_return;
    auto [ec] = co_await notice_->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) error_ = ec.message();
}

}  // namespace pylk::platform
