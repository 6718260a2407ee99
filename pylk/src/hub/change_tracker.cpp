#include "hub/change_tracker.h"

#include <algorithm>

namespace pylk {
namespace {

constexpr std::uint64_t tile_size = 16;

// Tiles needed to cover `pixels` (64-bit, so sizes near the 32-bit limit do not wrap).
std::uint64_t tiles_for(std::uint64_t pixels) { return (pixels + tile_size - 1) / tile_size; }

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    std::uint64_t sum = std::uint64_t{a} + b;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
}

}  // namespace

ChangeTracker::ChangeTracker() : last_change_(Clock::now()), base_time_(last_change_) {}

std::uint64_t ChangeTracker::seq() {
    std::lock_guard lock(lock_);
    return seq_;
}

bool ChangeTracker::starts_on_screen(const Region& region) {
    std::lock_guard lock(lock_);
    return region.x < std::min(width_, saturating_add(region.x, region.w)) &&
           region.y < std::min(height_, saturating_add(region.y, region.h));
}

void reset_change_tracker(ChangeTracker& tracker, std::uint32_t width, std::uint32_t height) {
    std::uint64_t n;
    {
        std::lock_guard lock(tracker.lock_);
        auto now = Clock::now();
        n = tracker.seq_ + 1;
        auto columns = tiles_for(width);
        tracker.tiles_.assign(columns * tiles_for(height), ChangeTracker::Tile{n, now});
        tracker.seq_ = n;
        tracker.last_change_ = now;
        tracker.base_seq_ = n;
        tracker.base_time_ = now;
        tracker.columns_ = static_cast<std::uint32_t>(columns);
        tracker.width_ = width;
        tracker.height_ = height;
    }
    tracker.seq_tx.publish(n);
}

void mark_damage(ChangeTracker& tracker, std::span<const DirtyRect> rects) {
    std::lock_guard lock(tracker.lock_);
    auto now = Clock::now();
    const std::uint64_t n = tracker.seq_ + 1;
    bool stamped = false;
    for (const auto& r : rects) {
        std::uint32_t right = std::min(r.right, tracker.width_);
        std::uint32_t bottom = std::min(r.bottom, tracker.height_);
        if (right <= r.left || bottom <= r.top) continue;
        stamped = true;
        const std::uint64_t col_end = tiles_for(right);
        for (std::uint64_t row = r.top / tile_size; row < tiles_for(bottom); ++row) {
            auto* tile = &tracker.tiles_[row * tracker.columns_];
            for (std::uint64_t col = r.left / tile_size; col < col_end; ++col) tile[col] = {n, now};
        }
    }
    if (!stamped) return;
    tracker.seq_ = n;
    tracker.last_change_ = now;
    // Published under the lock, so that marks publish their numbers in order.
    tracker.seq_tx.publish(n);
}

LastChange last_change_in(ChangeTracker& tracker, const std::optional<Region>& region) {
    std::lock_guard lock(tracker.lock_);
    if (!region) return {tracker.seq_, tracker.last_change_, tracker.seq_};
    LastChange result{tracker.base_seq_, tracker.base_time_, tracker.seq_};
    std::uint32_t right = std::min(tracker.width_, saturating_add(region->x, region->w));
    std::uint32_t bottom = std::min(tracker.height_, saturating_add(region->y, region->h));
    if (right <= region->x || bottom <= region->y) return result;
    const std::uint64_t col_end = tiles_for(right);
    for (std::uint64_t row = region->y / tile_size; row < tiles_for(bottom); ++row) {
        const auto* tile = &tracker.tiles_[row * tracker.columns_];
        for (std::uint64_t col = region->x / tile_size; col < col_end; ++col) {
            if (tile[col].seq > result.seq) {
                result.seq = tile[col].seq;
                result.time = tile[col].time;
            }
        }
    }
    return result;
}

}  // namespace pylk
