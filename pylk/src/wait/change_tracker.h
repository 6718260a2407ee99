// Per 16x16 tile: when the streamed screen last changed there, numbered by `seq`.
// The frame loop stamps it, /wait reads it.
#pragma once

namespace pylk {

class ChangeTracker {
public:
    ChangeTracker() = default;
    ChangeTracker(const ChangeTracker&) = delete;
    ChangeTracker& operator=(const ChangeTracker&) = delete;
};

}  // namespace pylk
