// A shared reference to a state that counts its holders of one kind, such as the senders
// of a channel: `Count::attach(state)` runs for each new holder (a copy), and
// `Count::detach(state)` when one lets go (destruction, or an assignment over it), with the
// state still alive. A move hands the place over and counts nothing.
#pragma once

#include <memory>
#include <utility>

namespace common {

template <class State, class Count>
class CountedRef {
public:
    CountedRef() = default;
    explicit CountedRef(std::shared_ptr<State> state) : state_(std::move(state)) {
        if (state_) Count::attach(*state_);
    }
    CountedRef(const CountedRef& other) : state_(other.state_) {
        if (state_) Count::attach(*state_);
    }
    CountedRef(CountedRef&& other) noexcept : state_(std::move(other.state_)) {}
    CountedRef& operator=(CountedRef other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~CountedRef() { reset(); }

    void reset() {
        if (auto state = std::exchange(state_, nullptr)) Count::detach(*state);
    }

    State* operator->() const { return state_.get(); }
    State& operator*() const { return *state_; }
    const std::shared_ptr<State>& shared() const { return state_; }
    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<State> state_;
};

}  // namespace common
