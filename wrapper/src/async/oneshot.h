// A channel for exactly one value: the sender sends once, the receiver waits for it and
// learns when the sender went away without sending.
#pragma once

#include "async/waiters.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nimbra::async {

namespace detail {
template <class T>
struct OneshotState {
    std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();  // its mutex guards the rest
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&& other) noexcept : state_(std::move(other.state_)) {}
    OneshotSender& operator=(OneshotSender&&) = delete;
    ~OneshotSender() { release(); }

    // Hands the value over; gives it back when the receiver is gone. The sender is spent
    // either way.
    std::optional<T> send(T value) {
        auto state = std::exchange(state_, nullptr);
        if (!state) return std::optional<T>(std::move(value));
        {
            std::lock_guard lock(state->waiters->mutex);
            state->sender_alive = false;
            if (!state->receiver_alive) return std::optional<T>(std::move(value));
            state->value.emplace(std::move(value));
        }
        state->waiters->wake_all();
        return std::nullopt;
    }

    bool receiver_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->waiters->mutex);
        return !state_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->waiters->mutex);
            state_->sender_alive = false;
        }
        state_->waiters->wake_all();
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&& other) noexcept : state_(std::move(other.state_)) {}
    OneshotReceiver& operator=(OneshotReceiver&&) = delete;
    ~OneshotReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->waiters->mutex);
        state_->receiver_alive = false;
    }

    // The value, or nothing when the sender went away without sending.
    boost::asio::awaitable<std::optional<T>> recv() {
        auto state = state_;
        co_await state->waiters->wait_until([&] { return state->value.has_value() || !state->sender_alive; });
        std::lock_guard lock(state->waiters->mutex);
        co_return std::exchange(state->value, std::nullopt);
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(state_->waiters->mutex);
        return std::exchange(state_->value, std::nullopt);
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace nimbra::async
