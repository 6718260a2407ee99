// A watch channel for one number: publishing replaces the value and wakes every
// receiver at once. A receiver marks what it has seen, looks at the state it cares
// about, then sleeps until something newer is published: a publication that lands
// between the look and the sleep wakes it at once, so none is missed. Receivers
// sleep on a timer and a doorbell each; no thread, no polling.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace pylk {

class SeqWatch {
public:
    using Clock = std::chrono::steady_clock;
    class Receiver;

    explicit SeqWatch(std::uint64_t initial = 0);
    SeqWatch(const SeqWatch&) = delete;
    SeqWatch& operator=(const SeqWatch&) = delete;

    // Replaces the value and wakes every receiver. Never blocks and never runs a
    // receiver's code on the calling thread, so it may be called under other locks.
    void publish(std::uint64_t value);
    std::uint64_t value() const;

    // A receiver whose wake-ups run on `executor`. Nothing published counts as seen yet.
    Receiver subscribe(boost::asio::any_io_executor executor);
    // How many receivers exist right now (benchmarks and tests wait on it).
    std::size_t receiver_count() const;

    struct State;
    struct Slot;

private:
    std::shared_ptr<State> state_;
};

class SeqWatch::Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();

    // Counts the latest publication as seen.
    void mark_seen();
    // True when something was published after the latest mark_seen.
    bool has_changed() const;
    // Sleeps until a publication newer than the seen one exists (true) or until
    // `deadline` (false, unless something was published meanwhile). Cancellable.
    boost::asio::awaitable<bool> wait_until(Clock::time_point deadline);

private:
    friend class SeqWatch;
    Receiver(std::shared_ptr<State> state, std::shared_ptr<Slot> slot);

    std::shared_ptr<State> state_;
    std::shared_ptr<Slot> slot_;
};

}  // namespace pylk
