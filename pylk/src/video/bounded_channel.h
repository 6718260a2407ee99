// A blocking channel of fixed capacity between two native threads, for hand-offs
// that must apply back-pressure: the frame loop may run one frame ahead of the
// encode thread, never more. Closing either end wakes the other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pylk {

namespace detail {
template <class T>
struct BoundedState {
    explicit BoundedState(std::size_t c) : capacity(c == 0 ? 1 : c) {}
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> queue;
    const std::size_t capacity;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class BoundedReceiver;

template <class T>
class BoundedSender {
public:
    BoundedSender() = default;
    BoundedSender(BoundedSender&&) noexcept = default;
    BoundedSender& operator=(BoundedSender&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    ~BoundedSender() { close(); }

    // Blocks while the channel is full. False when the receiver is gone (the value is dropped).
    bool send(T value) {
        if (!state_) return false;
        {
            std::unique_lock lock(state_->mutex);
            state_->changed.wait(lock, [&] {
                return !state_->receiver_alive || state_->queue.size() < state_->capacity;
            });
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->changed.notify_all();
        return true;
    }

    // True once the receiver is gone.
    bool closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded_channel(std::size_t);
    explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}

    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
        }
        state_->changed.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
class BoundedReceiver {
public:
    BoundedReceiver(BoundedReceiver&&) noexcept = default;
    BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    ~BoundedReceiver() { close(); }

    // Blocks for the next value; nothing once the sender is gone and the queue is empty.
    std::optional<T> recv() {
        std::optional<T> value;
        {
            std::unique_lock lock(state_->mutex);
            state_->changed.wait(lock, [&] { return !state_->queue.empty() || !state_->sender_alive; });
            if (state_->queue.empty()) return std::nullopt;
            value.emplace(std::move(state_->queue.front()));
            state_->queue.pop_front();
        }
        state_->changed.notify_all();
        return value;
    }

private:
    template <class U>
    friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded_channel(std::size_t);
    explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}

    void close() {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_->changed.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::BoundedState<T>>(capacity);
    return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace pylk
