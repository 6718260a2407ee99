// Per 16x16 tile: when the streamed screen last changed there, numbered by `seq`.
// The pipeline start resets it with the picture's size, the frame loop stamps the
// tiles under each batch of dirty rectangles, /wait and screenshots read it.
//
// Lock order: while the tracker's lock is held no other lock is taken but the
// watch channel's own (mark_damage publishes under it).
#pragma once

#include "video/dirty_rect.h"
#include "wait/seq_watch.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace pylk {

using Clock = std::chrono::steady_clock;

// A part of the streamed picture in pixels; w and h at least 1.
struct Region {
    std::uint32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Region&) const = default;
};

// The latest change inside a region, and the tracker's seq at the time of the question.
struct LastChange {
    std::uint64_t seq = 0;
    Clock::time_point time;
    std::uint64_t current = 0;
};

class ChangeTracker {
public:
    // The fresh tracker: 0 x 0, seq 0.
    ChangeTracker();
    ChangeTracker(const ChangeTracker&) = delete;
    ChangeTracker& operator=(const ChangeTracker&) = delete;

    // Publishes the seq of every change; /wait handlers sleep on it.
    SeqWatch seq_tx;

    // The number of the latest change (screenshots carry it; /wait's default baseline).
    std::uint64_t seq();
    // True when the region starts on the current grid (it may reach beyond it).
    bool starts_on_screen(const Region& region);

private:
    struct Tile {
        std::uint64_t seq = 0;
        Clock::time_point time;
    };

    friend void reset_change_tracker(ChangeTracker&, std::uint32_t, std::uint32_t);
    friend void mark_damage(ChangeTracker&, std::span<const DirtyRect>);
    friend LastChange last_change_in(ChangeTracker&, const std::optional<Region>&);

    std::mutex lock_;
    std::vector<Tile> tiles_;  // row by row, columns_ per row
    std::uint64_t seq_ = 0;
    Clock::time_point last_change_;
    std::uint64_t base_seq_ = 0;
    Clock::time_point base_time_;
    std::uint32_t columns_ = 0;
    std::uint32_t width_ = 0, height_ = 0;
};

// A new grid for a picture of that size, every tile stamped with a new seq: a reset
// counts as a change of the whole screen.
void reset_change_tracker(ChangeTracker& tracker, std::uint32_t width, std::uint32_t height);

// Stamps every tile that the rectangles touch with one new seq. Rectangles are clipped
// to the grid; when none is left, nothing changes and nobody wakes.
void mark_damage(ChangeTracker& tracker, std::span<const DirtyRect> rects);

// The latest change inside the region (the whole screen when none). A region that lies
// outside the current grid reports the latest reset.
LastChange last_change_in(ChangeTracker& tracker, const std::optional<Region>& region);

}  // namespace pylk
