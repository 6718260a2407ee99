// An unbounded multi-producer channel for native threads. Senders are copyable
// handles; when the last one is gone, the receiver's `recv` returns nothing once
// the queue is empty. When the receiver is gone, sends fail (the value is dropped).
#pragma once

#include "common/counted_ref.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace common {

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;

    // False when the receiver is gone; the value is then dropped.
    bool send(T value) const {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return true;
    }

    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    struct Count {
        static void attach(detail::ChannelState<T>& state) {
            std::lock_guard lock(state.mutex);
            ++state.senders;
        }
        static void detach(detail::ChannelState<T>& state) {
            bool last;
            {
                std::lock_guard lock(state.mutex);
                last = --state.senders == 0;
            }
            if (last) state.ready.notify_all();
        }
    };
    CountedRef<detail::ChannelState<T>, Count> state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
    }

    // Blocks for the next value; nothing once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    // As `recv`, but gives up after `timeout` (nothing, and `closed()` tells why).
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    // The next value if one is waiting, without blocking.
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        return pop_locked();
    }

    // True when every sender is gone (values may still be queued).
    bool closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::optional<T> pop_locked() {
        std::optional<T> value;
        if (state_->queue.empty()) return value;
        value.emplace(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return value;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace common
