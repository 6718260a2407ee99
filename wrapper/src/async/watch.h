// A single-value broadcast cell. The senders hold one current value with a version that
// every change advances; each receiver remembers the version it has seen and so learns
// only that something changed since its last look, and then sees the latest value
// (several changes between two looks reach it as one).
//
// Two ways to change the value: `send` is for a value someone must receive (it is refused
// without receivers and handed back, the old value kept); `send_replace` and `send_modify`
// always count, even without receivers and even when the new value equals the old one.
#pragma once

#include "async/waiters.h"
#include "common/counted_ref.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace nimbra::async {

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();
    mutable std::shared_mutex lock;  // over `value`; also held while `version` advances
    T value;
    std::atomic<std::uint64_t> version{0};
    std::atomic<std::size_t> senders{0};
    std::atomic<std::size_t> receivers{0};
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
public:
    WatchSender() = default;

    // Replaces the value when at least one receiver exists; otherwise changes nothing and
    // gives the value back.
    std::optional<T> send(T value) const {
        if (state_->receivers.load() == 0) return std::optional<T>(std::move(value));
        send_replace(std::move(value));
        return std::nullopt;
    }

    // Replaces the value whether or not anyone receives it.
    void send_replace(T value) const {
        send_modify([&](T& held) { held = std::move(value); });
    }

    // Changes the value in place under the write lock; always counts as a change. `change`
    // must not take other locks or wait.
    template <class F>
    void send_modify(F&& change) const {
        {
            std::unique_lock lock(state_->lock);
            std::forward<F>(change)(state_->value);
            state_->version.fetch_add(1);
        }
        state_->waiters->wake_all();
    }

    T borrow() const {
        std::shared_lock lock(state_->lock);
        return state_->value;
    }

    // A new receiver that has seen the current value: only the next change wakes it.
    WatchReceiver<T> subscribe() const;

    std::size_t receiver_count() const { return state_->receivers.load(); }
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

    struct Count {
        static void attach(detail::WatchState<T>& state) { state.senders.fetch_add(1); }
        static void detach(detail::WatchState<T>& state) {
            // A receiver's wait ends at once when the last sender goes.
            if (state.senders.fetch_sub(1) == 1) state.waiters->wake_all();
        }
    };
    common::CountedRef<detail::WatchState<T>, Count> state_;
};

template <class T>
class WatchReceiver {
public:
    // The current value; does not count as having seen it.
    T borrow() const {
        std::shared_lock lock(state_->lock);
        return state_->value;
    }

    // The current value, which is then seen.
    T borrow_and_update() {
        std::shared_lock lock(state_->lock);
        seen_ = state_->version.load();
        return state_->value;
    }

    bool has_changed() const { return state_->version.load() != seen_; }
    bool senders_gone() const { return state_->senders.load() == 0; }

    // Waits for a change not seen yet and marks it seen: true. False, at once, when every
    // sender is gone and nothing new is left to see.
    boost::asio::awaitable<bool> changed() {
        auto state = state_.shared();
        const std::uint64_t seen = seen_;
        co_await state->waiters->wait_until(
            [&] { return state->version.load() != seen || state->senders.load() == 0; });
        const std::uint64_t now = state->version.load();
        if (now == seen) co_return false;
        seen_ = now;
        co_return true;
    }

private:
    friend class WatchSender<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {}

    struct Count {
        static void attach(detail::WatchState<T>& state) { state.receivers.fetch_add(1); }
        static void detach(detail::WatchState<T>& state) { state.receivers.fetch_sub(1); }
    };
    common::CountedRef<detail::WatchState<T>, Count> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    return WatchReceiver<T>(state_.shared(), state_->version.load());
}

// The watch with its first sender and first receiver; the receiver has seen `initial`.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace nimbra::async
