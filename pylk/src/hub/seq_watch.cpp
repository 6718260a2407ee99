#include "hub/seq_watch.h"

#include "common/doorbell.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>
#include <mutex>

namespace pylk {

namespace asio = boost::asio;

struct SeqWatch::Slot {
    explicit Slot(asio::any_io_executor ex) : doorbell(std::move(ex)) {}

    // A kept ring means "look again"; one ring covers any number of publications.
    common::Doorbell doorbell;
    std::uint64_t seen = 0;  // the receiver's own
    std::list<std::shared_ptr<Slot>>::iterator position;
};

struct SeqWatch::State {
    mutable std::mutex mutex;
    std::uint64_t value = 0;
    std::uint64_t version = 0;  // publications so far
    std::list<std::shared_ptr<Slot>> slots;
};

SeqWatch::SeqWatch(std::uint64_t initial) : state_(std::make_shared<State>()) { state_->value = initial; }

void SeqWatch::publish(std::uint64_t value) {
    std::lock_guard lock(state_->mutex);
    state_->value = value;
    ++state_->version;
    for (const auto& slot : state_->slots) slot->doorbell.ring();
}

std::uint64_t SeqWatch::value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
}

SeqWatch::Receiver SeqWatch::subscribe(asio::any_io_executor executor) {
    auto slot = std::make_shared<Slot>(std::move(executor));
    std::lock_guard lock(state_->mutex);
    slot->seen = state_->version;
    state_->slots.push_front(slot);
    slot->position = state_->slots.begin();
    return Receiver(state_, std::move(slot));
}

std::size_t SeqWatch::receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->slots.size();
}

SeqWatch::Receiver::Receiver(std::shared_ptr<State> state, std::shared_ptr<Slot> slot)
    : state_(std::move(state)), slot_(std::move(slot)) {}

SeqWatch::Receiver::~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->slots.erase(slot_->position);
}

void SeqWatch::Receiver::mark_seen() {
    std::lock_guard lock(state_->mutex);
    slot_->seen = state_->version;
}

bool SeqWatch::Receiver::has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != slot_->seen;
}

asio::awaitable<bool> SeqWatch::Receiver::wait_until(Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (has_changed()) co_return true;
        if (Clock::now() >= deadline) co_return false;
        timer.expires_at(deadline);
        auto [order, ring_ec, timer_ec] =
            co_await asio::experimental::make_parallel_group(slot_->doorbell.async_wait(asio::deferred),
                                                             timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)timer_ec;
        // The deadline passed, or the wait was cancelled.
        if (order[0] == 1 || ring_ec) co_return has_changed();
    }
}

}  // namespace pylk
