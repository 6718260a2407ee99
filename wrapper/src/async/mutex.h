// An asynchronous lock over a value: one holder at a time, and a task that waits for it
// is suspended, not its thread, so the holder may keep it across its own waits. The value
// is reachable only through a held guard; dropping the guard (also when its task is
// aborted) releases the lock.
#pragma once

#include "async/waiters.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nimbra::async {

template <class T>
class AsyncMutex {
    struct State {
        std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();  // its mutex guards `locked`
        bool locked = false;
        T value{};
    };

public:
    class Guard {
    public:
        Guard() = default;  // holds nothing
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() { unlock(); }

        explicit operator bool() const { return state_ != nullptr; }
        T& operator*() { return state_->value; }
        T* operator->() { return &state_->value; }

        void unlock() {
            auto state = std::exchange(state_, nullptr);
            if (!state) return;
            {
                std::lock_guard lock(state->waiters->mutex);
                state->locked = false;
            }
            state->waiters->wake_all();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex() = default;
    explicit AsyncMutex(T value) { state_->value = std::move(value); }
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits until the lock is free and takes it.
    boost::asio::awaitable<Guard> lock() {
        auto state = state_;
        // The lock is taken inside the check, under the list's mutex, so two waiters woken
        // together cannot both take it.
        co_await state->waiters->wait_until([&] {
            if (state->locked) return false;
            state->locked = true;
            return true;
        });
        co_return Guard(state);
    }

    std::optional<Guard> try_lock() {
        {
            std::lock_guard lock(state_->waiters->mutex);
            if (state_->locked) return std::nullopt;
            state_->locked = true;
        }
        return Guard(state_);
    }

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace nimbra::async
