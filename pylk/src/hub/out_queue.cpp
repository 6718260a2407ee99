#include "hub/out_queue.h"

#include "common/doorbell.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace pylk {
namespace detail {

// The deque under a lock holds the messages; the doorbell wakes the waiting receiver
// (a kept ring already means "look again").
struct OutQueueState {
    explicit OutQueueState(boost::asio::any_io_executor ex) : doorbell(ex), end_bell(ex) {}

    std::mutex mutex;
    std::deque<OutMessage> queue;
    std::uint64_t bytes = 0;  // the sizes of the queued messages
    std::uint64_t bound = out_queue_min_bound;
    std::optional<OutQueueEnd> end;
    std::size_t senders = 0;
    bool receiver_alive = true;
    common::Doorbell doorbell;
    common::Doorbell end_bell;

    void ring() { doorbell.ring(); }

    // Under the lock. Video goes first: it is what grows, and a viewer that comes back
    // starts from a keyframe anyway; the texts before the close stay in order.
    void end_queue(OutQueueEnd::Why why) {
        if (end) return;
        end = OutQueueEnd{why, bytes};
        std::erase_if(queue, [](const OutMessage& m) { return m.kind == OutMessage::Kind::Binary; });
        queue.push_back(OutMessage::make_text(close_text));
        bytes = 0;
        for (const auto& m : queue) bytes += size_of(m);
        end_bell.ring();
    }

    static std::uint64_t size_of(const OutMessage& m) {
        return m.kind == OutMessage::Kind::Text ? m.text.size() : (m.binary ? m.binary->size() : 0);
    }
};

}  // namespace detail

std::uint64_t out_queue_bound(std::uint32_t target_kbps) {
    const std::uint64_t four_seconds = std::uint64_t{target_kbps} * 1000 / 8 * 4;
    return std::max(out_queue_min_bound, four_seconds);
}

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
    bool queued = true;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive || state_->end) return false;
        const std::uint64_t size = detail::OutQueueState::size_of(message);
        if (state_->bytes + size > state_->bound) {
            state_->end_queue(OutQueueEnd::Why::over_bound);
            queued = false;
        } else {
            state_->bytes += size;
            state_->queue.push_back(std::move(message));
        }
    }
    state_->ring();
    return queued;
}

void OutSender::set_byte_bound(std::uint64_t bytes) const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->bound = bytes;
}

void OutSender::end_with_close() const {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return;
        state_->end_queue(OutQueueEnd::Why::told_to_close);
    }
    state_->ring();
}

std::uint64_t OutSender::queued_bytes() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->bytes;
}

bool OutSender::has_ended() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->end.has_value();
}

boost::asio::awaitable<std::optional<OutQueueEnd>> OutSender::ended() const {
    auto state = state_;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->end) co_return *state->end;
        }
        auto [ec] = co_await state->end_bell.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return std::nullopt;
    }
}

OutReceiver::OutReceiver(std::shared_ptr<detail::OutQueueState> state) : state_(std::move(state)) {}

OutReceiver::~OutReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
    state_->bytes = 0;
}

boost::asio::awaitable<std::optional<OutMessage>> OutReceiver::next() {
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->queue.empty()) {
                OutMessage m = std::move(state_->queue.front());
                state_->queue.pop_front();
                state_->bytes -= detail::OutQueueState::size_of(m);
                co_return m;
            }
            if (state_->senders == 0 || state_->end) co_return std::nullopt;
        }
        auto [ec] = co_await state_->doorbell.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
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
