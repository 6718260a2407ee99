// Channels: multi-producer queues with one receiver (and, for native threads, a bounded
// one-sender channel whose send waits for room). Senders are copyable handles; when the
// last one is gone, the receiver still takes what is queued and then learns that the
// channel is closed. When the receiver is gone, sends fail and drop their value.
//
// One queue, `ChannelCore`, serves two ways of waiting on it: native threads block in the
// `Sender` and `Receiver` below (unbounded: a send never waits), and tasks on the async
// runtime wait in the support client's async channel (bounded), which puts a waiter list
// of tasks where the threads' condition variable is.
//
//   auto [tx, rx] = common::make_channel<InputEvent>();
//   std::thread input([rx = std::move(rx)]() mutable { while (auto event = rx.recv()) inject(*event); });
//   tx.send(event);   // false once the input thread has gone
#pragma once

#include "common/counted_ref.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace common {

enum class TrySend { sent, full, closed };

// The queue and its bookkeeping. `Signal` owns `mutex`, which guards all of it, and wakes
// whoever waits for a change with `wake_all`, which is called without the mutex held.
template <class T, class Signal>
struct ChannelCore {
    explicit ChannelCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::shared_ptr<Signal> signal = std::make_shared<Signal>();
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;

    // Queues `value` (moved from only when it is sent); never waits.
    TrySend try_push(T& value) { return push(value, true); }
    // As `try_push`, but a full queue takes the value too: it then holds more than its
    // capacity until the receiver has taken enough (a bounded put finds room only below it).
    TrySend push_past_capacity(T& value) { return push(value, false); }

    // The next value, with `signal->mutex` held by the caller.
    std::optional<T> pop_locked() {
        std::optional<T> value;
        if (queue.empty()) return value;
        value.emplace(std::move(queue.front()));
        queue.pop_front();
        return value;
    }
    // The next value if one is queued; a sender waiting for room learns of the room made.
    std::optional<T> try_pop() {
        std::optional<T> value;
        {
            std::lock_guard lock(signal->mutex);
            value = pop_locked();
        }
        if (value) signal->wake_all();
        return value;
    }
    // With `signal->mutex` held: whether a receiver has something to do.
    bool ready_locked() const { return !queue.empty() || senders == 0; }

    bool senders_gone() const {
        std::lock_guard lock(signal->mutex);
        return senders == 0;
    }
    bool receiver_gone() const {
        std::lock_guard lock(signal->mutex);
        return !receiver_alive;
    }
    // The receiver's end: further sends fail, and what is queued is dropped (outside the lock).
    void close() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(signal->mutex);
            receiver_alive = false;
            dropped.swap(queue);
        }
        signal->wake_all();
    }

    // How sender handles count themselves (see CountedRef); the last to go wakes the receiver.
    struct SenderCount {
        static void attach(ChannelCore& core) {
            std::lock_guard lock(core.signal->mutex);
            ++core.senders;
        }
        static void detach(ChannelCore& core) {
            bool last;
            {
                std::lock_guard lock(core.signal->mutex);
                last = --core.senders == 0;
            }
            if (last) core.signal->wake_all();
        }
    };
    using SenderRef = CountedRef<ChannelCore, SenderCount>;

    // The one receiver's hold on the core: it moves but never copies, and closes the
    // channel when it lets go (destruction, or an assignment over it).
    class ReceiverRef {
    public:
        explicit ReceiverRef(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}
        ReceiverRef(ReceiverRef&& other) noexcept : core_(std::move(other.core_)) {}
        ReceiverRef& operator=(ReceiverRef&& other) noexcept {
            if (this != &other) {
                close();
                core_ = std::move(other.core_);
            }
            return *this;
        }
        ~ReceiverRef() { close(); }

        // Refuses further sends and drops what is queued; a moved-from hold does nothing.
        void close() {
            if (core_) core_->close();
        }

        ChannelCore* operator->() const { return core_.get(); }
        const std::shared_ptr<ChannelCore>& shared() const { return core_; }

    private:
        std::shared_ptr<ChannelCore> core_;
    };

private:
    TrySend push(T& value, bool bounded) {
        {
            std::lock_guard lock(signal->mutex);
            if (!receiver_alive) return TrySend::closed;
            if (bounded && queue.size() >= capacity) return TrySend::full;
            queue.push_back(std::move(value));
        }
        signal->wake_all();
        return TrySend::sent;
    }
};

// What wakes native threads that block on a channel.
struct ThreadSignal {
    std::mutex mutex;
    std::condition_variable changed;
    void wake_all() { changed.notify_all(); }
};

template <class T>
using ThreadChannelCore = ChannelCore<T, ThreadSignal>;

template <class T>
class Receiver;
template <class T>
class BoundedSender;

template <class T>
class Sender {
public:
    Sender() = default;

    // False when the receiver is gone; the value is then dropped. Never blocks.
    bool send(T value) const { return state_ && state_->try_push(value) == TrySend::sent; }

    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<ThreadChannelCore<T>> state) : state_(std::move(state)) {}

    typename ThreadChannelCore<T>::SenderRef state_;
};

template <class T>
class Receiver {
public:
    // Blocks for the next value; nothing once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        std::unique_lock lock(state_->signal->mutex);
        state_->signal->changed.wait(lock, [&] { return state_->ready_locked(); });
        std::optional<T> value = state_->pop_locked();
        lock.unlock();
        if (value) state_->signal->wake_all();  // a bounded channel's sender may wait for the room made
        return value;
    }

    // As `recv`, but gives up after `timeout` (nothing, and `closed()` tells why).
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(state_->signal->mutex);
        state_->signal->changed.wait_for(lock, timeout, [&] { return state_->ready_locked(); });
        std::optional<T> value = state_->pop_locked();
        lock.unlock();
        if (value) state_->signal->wake_all();
        return value;
    }

    // The next value if one is waiting, without blocking.
    std::optional<T> try_recv() { return state_->try_pop(); }

    // True when every sender is gone (values may still be queued).
    bool closed() const { return state_->senders_gone(); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    template <class U>
    friend std::pair<BoundedSender<U>, Receiver<U>> make_bounded_channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<ThreadChannelCore<T>> state) : state_(std::move(state)) {}

    typename ThreadChannelCore<T>::ReceiverRef state_;
};

// The one sender of a bounded channel between native threads, for hand-offs that must
// apply back-pressure: the frame loop may run one frame ahead of the encode thread, never
// more. It cannot be copied, so room that its send found waiting stays until it is used.
template <class T>
class BoundedSender {
public:
    BoundedSender() = default;
    BoundedSender(const BoundedSender&) = delete;
    BoundedSender& operator=(const BoundedSender&) = delete;
    BoundedSender(BoundedSender&&) noexcept = default;
    BoundedSender& operator=(BoundedSender&&) noexcept = default;

    // Blocks while the channel is full. False when the receiver is gone (the value is dropped).
    bool send(T value) {
        if (!state_) return false;
        {
            std::unique_lock lock(state_->signal->mutex);
            state_->signal->changed.wait(
                lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
        }
        return state_->try_push(value) == TrySend::sent;
    }

    // True once the receiver is gone.
    bool closed() const { return !state_ || state_->receiver_gone(); }

private:
    template <class U>
    friend std::pair<BoundedSender<U>, Receiver<U>> make_bounded_channel(std::size_t capacity);
    explicit BoundedSender(std::shared_ptr<ThreadChannelCore<T>> state) : state_(std::move(state)) {}

    typename ThreadChannelCore<T>::SenderRef state_;
};

// A channel for native threads, without a bound.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<ThreadChannelCore<T>>(std::numeric_limits<std::size_t>::max());
    return {Sender<T>(state), Receiver<T>(state)};
}

// A channel for native threads with room for `capacity` values (at least one) and one sender.
template <class T>
std::pair<BoundedSender<T>, Receiver<T>> make_bounded_channel(std::size_t capacity) {
    auto state = std::make_shared<ThreadChannelCore<T>>(capacity);
    return {BoundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace common
