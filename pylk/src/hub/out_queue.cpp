#include "hub/out_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pylk {
namespace detail {

// The deque under a lock holds the messages; a one-slot channel is the doorbell
// that wakes the waiting receiver (a full doorbell already means "look again").
struct OutQueueState {
    explicit OutQueueState(boost::asio::any_io_executor ex) : doorbell(std::move(ex), 1) {}

    std::mutex mutex;
    std::deque<OutMessage> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> doorbell;

    void ring() { doorbell.try_send(boost::system::error_code{}); }
};

}  // namespace detail

OutSender::OutSender(std::shared_ptr<detail::OutQueueState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

OutSender::OutSender(const OutSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

OutSender::OutSender(OutSender&& other) noexcept : state_(std::move(other.state_)) {}

OutSender& OutSender::operator=(OutSender other) {
    std::swap(state_, other.state_);
    return *this;
}

OutSender::~OutSender() {
    if (!state_) return;
    bool last;
    {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
    }
    if (last) state_->ring();
}

bool OutSender::push(OutMessage message) const {
    if (!state_) return false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(message));
    }
    state_->ring();
    return true;
}

OutReceiver::OutReceiver(std::shared_ptr<detail::OutQueueState> state) : state_(std::move(state)) {}

OutReceiver::~OutReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
}

boost::asio::awaitable<std::optional<OutMessage>> OutReceiver::next() {
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->queue.empty()) {
                OutMessage m = std::move(state_->queue.front());
                state_->queue.pop_front();
                co_return m;
            }
            if (state_->senders == 0) co_return std::nullopt;
        }
        auto [ec] = co_await state_->doorbell.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return std::nullopt;
    }
}

std::size_t OutReceiver::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

std::pair<OutSender, OutReceiver> make_out_queue(boost::asio::any_io_executor executor) {
    auto state = std::make_shared<detail::OutQueueState>(std::move(executor));
    return {OutSender(state), OutReceiver(state)};
}

}  // namespace pylk
