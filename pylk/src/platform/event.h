// A manual-reset event: once set it stays set, waking every waiter, until reset.
// The Hub's wake event and each pipeline's frame-ready event are such events; the
// frame loop waits on both at once.
#pragma once

#include "common/result.h"

#include <chrono>
#include <memory>
#include <optional>
#include <span>

namespace pylk::platform {

class Event {
public:
    virtual ~Event() = default;
    virtual void set() = 0;
    virtual void reset() = 0;
    virtual bool is_set() const = 0;
    // Waits until the event is set or the timeout passes; true when set.
    bool wait(std::chrono::milliseconds timeout);
};

// A new event, not set. Fails only when the system runs out of handles.
common::Result<std::shared_ptr<Event>> create_event();

// Waits until one of `events` is set or the timeout passes. The result is the index
// of the first event found set, or nothing on timeout.
std::optional<std::size_t> wait_any(std::span<Event* const> events, std::chrono::milliseconds timeout);

inline bool Event::wait(std::chrono::milliseconds timeout) {
    Event* self = this;
    return wait_any(std::span<Event* const>(&self, 1), timeout).has_value();
}

}  // namespace pylk::platform
