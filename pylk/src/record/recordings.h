// The registry of recordings started through the HTTP interface.
#pragma once

#include "hub/hub.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace pylk {

struct Recording;

struct Recordings {
    Recordings(std::shared_ptr<Hub> hub_, std::chrono::nanoseconds max_duration_)
        : hub(std::move(hub_)), max_duration(max_duration_) {}

    std::mutex lock;
    std::map<std::uint64_t, std::shared_ptr<Recording>> recordings;  // by id
    std::atomic<std::uint64_t> next_id{1};
    const std::shared_ptr<Hub> hub;
    const std::chrono::nanoseconds max_duration;
};

}  // namespace pylk
