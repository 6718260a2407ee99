// A bounded multi-producer queue for tasks. Senders are copyable; the receiver is one.
// `send` waits for room, `try_send` never waits. When the receiver is gone a send fails
// ("channel closed") and drops the value; when the last sender is gone the receiver still
// takes what is queued and then learns that the channel is closed.
//
// A receive (or a waiting send) may lose a race against another branch of a select: it
// then ends with `operation_aborted` and has taken (or put) nothing. Run the racing
// branches on one strand (as every task of the session does): a receive woken at the
// moment the other branch wins then sees its cancellation before it takes a value.
#pragma once

#include "async/waiters.h"
#include "common/counted_ref.h"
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

enum class TrySend { sent, full, closed };

namespace detail {
template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}
    std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();  // its mutex guards the rest
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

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

    TrySend try_send(T value) const {
        {
            std::lock_guard lock(state_->waiters->mutex);
            if (!state_->receiver_alive) return TrySend::closed;
            if (state_->queue.size() >= state_->capacity) return TrySend::full;
            state_->queue.push_back(std::move(value));
        }
        state_->waiters->wake_all();
        return TrySend::sent;
    }

    // Waits for room; fails with "channel closed" once the receiver is gone. Hand in a named
    // value (moved), not a temporary built in the co_await expression: GCC 12 copies such
    // temporaries byte by byte, which breaks a short std::string inside them.
    boost::asio::awaitable<common::Result<void>> send(T value) const {
        auto state = state_.shared();
        for (;;) {
            co_await detail::leave_if_cancelled();
            {
                std::lock_guard lock(state->waiters->mutex);
                if (!state->receiver_alive) co_return common::make_error(channel_closed_text);
                if (state->queue.size() < state->capacity) {
                    state->queue.push_back(std::move(value));
                    break;
                }
            }
            co_await state->waiters->wait_until(
                [&] { return !state->receiver_alive || state->queue.size() < state->capacity; });
        }
        state->waiters->wake_all();
        co_return common::Result<void>();
    }

    // Waits, putting nothing, until the queue has room (true) or its receiver is gone
    // (false). Another sender may take the room first: a `try_send` after it can still
    // find the queue full.
    boost::asio::awaitable<bool> room() const {
        auto state = state_.shared();
        co_await state->waiters->wait_until(
            [&] { return !state->receiver_alive || state->queue.size() < state->capacity; });
        std::lock_guard lock(state->waiters->mutex);
        co_return state->receiver_alive;
    }

    bool is_closed() const {
        std::lock_guard lock(state_->waiters->mutex);
        return !state_->receiver_alive;
    }
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    struct Count {
        static void attach(detail::ChannelState<T>& state) {
            std::lock_guard lock(state.waiters->mutex);
            ++state.senders;
        }
        static void detach(detail::ChannelState<T>& state) {
            bool last;
            {
                std::lock_guard lock(state.waiters->mutex);
                last = --state.senders == 0;
            }
            if (last) state.waiters->wake_all();
        }
    };
    common::CountedRef<detail::ChannelState<T>, Count> state_;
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
                std::lock_guard lock(state->waiters->mutex);
                if (!state->queue.empty()) {
                    value.emplace(std::move(state->queue.front()));
                    state->queue.pop_front();
                } else if (state->senders == 0) {
                    co_return std::nullopt;
                }
            }
            if (value) {
                state->waiters->wake_all();  // a sender may wait for the room just made
                co_return value;
            }
            co_await state->waiters->wait_until([&] { return !state->queue.empty() || state->senders == 0; });
        }
    }

    std::optional<T> try_recv() {
        std::optional<T> value;
        {
            std::lock_guard lock(state_->waiters->mutex);
            if (state_->queue.empty()) return value;
            value.emplace(std::move(state_->queue.front()));
            state_->queue.pop_front();
        }
        state_->waiters->wake_all();
        return value;
    }

    // Waits, taking nothing, until a value is queued (true) or every sender is gone with
    // nothing queued (false). It holds the channel, not this receiver, so a task may keep
    // one while another takes the values.
    class Probe {
    public:
        boost::asio::awaitable<bool> ready() const {
            auto state = state_;
            co_await state->waiters->wait_until([&] { return !state->queue.empty() || state->senders == 0; });
            std::lock_guard lock(state->waiters->mutex);
            co_return !state->queue.empty();
        }

    private:
        friend class Receiver;
        explicit Probe(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
        std::shared_ptr<detail::ChannelState<T>> state_;
    };
    Probe probe() const { return Probe(state_); }

    // True when every sender is gone (values may still be queued).
    bool senders_gone() const {
        std::lock_guard lock(state_->waiters->mutex);
        return state_->senders == 0;
    }

    // Refuses further sends and drops what is queued; the destructor does the same.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->waiters->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_->waiters->wake_all();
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
    auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace nimbra::async
