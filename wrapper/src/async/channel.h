// A bounded multi-producer queue for tasks: the queue of common/channel.h, on which tasks
// wait where native threads block. Senders are copyable; the receiver is one.
// `send` waits for room, `try_send` never waits (and `send_past_capacity` never fails for room). When the receiver is
// gone a send fails
// ("channel closed") and drops the value; when the last sender is gone the receiver still
// takes what is queued and then learns that the channel is closed.
//
// A receive (or a waiting send) may lose a race against another branch of a select: it
// then ends with `operation_aborted` and has taken (or put) nothing. Run the racing
// branches on one strand (as every task of the session does): a receive woken at the
// moment the other branch wins then sees its cancellation before it takes a value.
#pragma once

#include "async/waiters.h"
#include "common/channel.h"
#include "common/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nimbra::async {

inline constexpr const char* channel_closed_text = "channel closed";

using common::TrySend;

namespace detail {
// The shared queue, with a list of waiting tasks where threads would have a condition variable.
template <class T>
using ChannelState = common::ChannelCore<T, Waiters>;

// A wait that was woken and cancelled together (its select was won by another branch)
// must leave without taking or putting a value that its caller will never see.
inline boost::asio::awaitable<void> leave_if_cancelled() {
    boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
}
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;

    TrySend try_send(T value) const { return state_->try_push(value); }

    // Queues the value at once even when the queue is full, which then holds more than its
    // capacity until the receiver has taken enough; fails (closed) only once the receiver is
    // gone. For a value that may be neither lost nor waited for, whose number the caller
    // bounds by other means: `send`, `try_send` and `room` find room only below the capacity.
    TrySend send_past_capacity(T value) const { return state_->push_past_capacity(value); }

    // Waits for room; fails with "channel closed" once the receiver is gone. Hand in a named
    // value (moved), not a temporary built in the co_await expression: GCC 12 copies such
    // temporaries byte by byte, which breaks a short std::string inside them.
    boost::asio::awaitable<common::Result<void>> send(T value) const {
        auto state = state_.shared();
        for (;;) {
            co_await detail::leave_if_cancelled();
            switch (state->try_push(value)) {
                case TrySend::sent:
                    co_return common::Result<void>();
                case TrySend::closed:
                    co_return common::make_error(channel_closed_text);
                case TrySend::full:
                    break;
            }
            co_await state->signal->wait_until(
                [&] { return !state->receiver_alive || state->queue.size() < state->capacity; });
        }
    }

    // Waits, putting nothing, until the queue has room (true) or its receiver is gone
    // (false). Another sender may take the room first: a `try_send` after it can still
    // find the queue full.
    boost::asio::awaitable<bool> room() const {
        auto state = state_.shared();
        co_await state->signal->wait_until(
            [&] { return !state->receiver_alive || state->queue.size() < state->capacity; });
        co_return !state->receiver_gone();
    }

    // Takes back every queued value for which `pred` holds, wherever it stands in the queue;
    // the others keep their order. Returns how many went.
    template <class Pred>
    std::size_t discard_if(Pred pred) const {
        auto state = state_.shared();
        std::deque<T> dropped;  // released outside the lock
        {
            std::lock_guard lock(state->signal->mutex);
            auto& queue = state->queue;
            for (auto it = queue.begin(); it != queue.end();) {
                if (pred(std::as_const(*it))) {
                    dropped.push_back(std::move(*it));
                    it = queue.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (!dropped.empty()) state->signal->wake_all();  // a sender may wait for the room made
        return dropped.size();
    }

    bool is_closed() const { return state_->receiver_gone(); }
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    typename detail::ChannelState<T>::SenderRef state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // The next value; nothing once every sender is gone and the queue is empty.
    boost::asio::awaitable<std::optional<T>> recv() {
        auto state = state_;
        for (;;) {
            co_await detail::leave_if_cancelled();
            std::optional<T> value;
            {
                std::lock_guard lock(state->signal->mutex);
                value = state->pop_locked();
                if (!value && state->senders == 0) co_return std::nullopt;
            }
            if (value) {
                state->signal->wake_all();  // a sender may wait for the room just made
                co_return value;
            }
            co_await state->signal->wait_until([&] { return state->ready_locked(); });
        }
    }

    std::optional<T> try_recv() { return state_->try_pop(); }

    // Waits, taking nothing, until a value is queued (true) or every sender is gone with
    // nothing queued (false). It holds the channel, not this receiver, so a task may keep
    // one while another takes the values.
    class Probe {
    public:
        boost::asio::awaitable<bool> ready() const {
            auto state = state_;
            for (;;) {
                co_await state->signal->wait_until([&] { return state->ready_locked(); });
                std::lock_guard lock(state->signal->mutex);
                if (!state->queue.empty()) co_return true;
                if (state->senders == 0) co_return false;
                // The receiver took the value between the wake-up and this look: an empty
                // queue with senders left is no end, so the probe waits for the next value.
            }
        }

    private:
        friend class Receiver;
        explicit Probe(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
        std::shared_ptr<detail::ChannelState<T>> state_;
    };
    Probe probe() const { return Probe(state_); }

    // True when every sender is gone (values may still be queued).
    bool senders_gone() const { return state_->senders_gone(); }

    // Refuses further sends and drops what is queued; the destructor does the same.
    void close() {
        if (state_) state_->close();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A queue with room for `capacity` values (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace nimbra::async
