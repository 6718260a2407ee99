// One pending screenshot: a one-shot reply slot between a /screenshot handler, which
// waits on the async runtime, and the frame loop, which fills it from its own thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <memory>

namespace pylk {

struct Screenshot;  // the shared picture (video/frame_loop.h)

class ScreenshotRequest {
public:
    explicit ScreenshotRequest(boost::asio::any_io_executor executor);

    // The picture, or null when the deadline passed first or the filling side was
    // dropped without a picture; the request is then closed.
    boost::asio::awaitable<std::shared_ptr<const Screenshot>> wait(std::chrono::steady_clock::duration deadline);

    // Fills the slot; only the first fill (or drop) counts.
    void fill(std::shared_ptr<const Screenshot> shot);
    // The handler stopped waiting: a later picture is simply dropped.
    bool closed() const { return closed_.load(std::memory_order_acquire); }

private:
    using Slot = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                    std::shared_ptr<const Screenshot>)>;
    Slot slot_;
    std::atomic<bool> filled_{false};
    std::atomic<bool> closed_{false};
};

// The frame loop's side of a request, kept in the Hub's list. Dropping it unfilled
// tells the waiting handler that no picture will come. It does not keep the request
// alive: a handler that is gone (and its runtime with it) is simply not answered.
class ScreenshotReply {
public:
    explicit ScreenshotReply(const std::shared_ptr<ScreenshotRequest>& request) : request_(request) {}
    ScreenshotReply(ScreenshotReply&&) noexcept = default;
    ScreenshotReply& operator=(ScreenshotReply&& other) noexcept {
        if (this != &other) {
            answer(nullptr);
            request_ = std::move(other.request_);
        }
        return *this;
    }
    ~ScreenshotReply() { answer(nullptr); }

    void answer(std::shared_ptr<const Screenshot> shot) {
        if (auto request = request_.lock(); request && !request->closed()) request->fill(std::move(shot));
        request_.reset();
    }

private:
    std::weak_ptr<ScreenshotRequest> request_;
};

}  // namespace pylk
