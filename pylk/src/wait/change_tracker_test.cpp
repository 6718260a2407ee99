#include "wait/change_tracker.h"

#include <gtest/gtest.h>

#include <vector>

using pylk::DirtyRect;
using pylk::Region;

namespace {

std::uint64_t seq_in(pylk::ChangeTracker& t, Region r) { return pylk::last_change_in(t, r).seq; }

void mark(pylk::ChangeTracker& t, std::vector<DirtyRect> rects) { pylk::mark_damage(t, rects); }

}  // namespace

TEST(ChangeTracker, FreshTrackerIsEmpty) {
    pylk::ChangeTracker t;
    EXPECT_EQ(t.seq(), 0u);
    EXPECT_EQ(t.seq_tx.value(), 0u);
    auto whole = pylk::last_change_in(t, std::nullopt);
    EXPECT_EQ(whole.seq, 0u);
    EXPECT_EQ(whole.current, 0u);
    // Nothing is on a 0 x 0 screen; a region there reports the (creation) base.
    EXPECT_FALSE(t.starts_on_screen({0, 0, 1, 1}));
    EXPECT_EQ(seq_in(t, {0, 0, 10, 10}), 0u);
    mark(t, {{0, 0, 100, 100}});
    EXPECT_EQ(t.seq(), 0u);
}

TEST(ChangeTracker, ResetIsAChangeOfTheWholeScreen) {
    pylk::ChangeTracker t;
    pylk::reset_change_tracker(t, 100, 50);
    EXPECT_EQ(t.seq(), 1u);
    EXPECT_EQ(t.seq_tx.value(), 1u);
    EXPECT_EQ(seq_in(t, {0, 0, 1, 1}), 1u);
    EXPECT_EQ(seq_in(t, {99, 49, 1, 1}), 1u);
    mark(t, {{0, 0, 1, 1}});
    EXPECT_EQ(t.seq(), 2u);
    // A later reset (a new size) is the latest change of every region again.
    pylk::reset_change_tracker(t, 40, 40);
    EXPECT_EQ(t.seq(), 3u);
    EXPECT_EQ(seq_in(t, {0, 0, 1, 1}), 3u);
    // The region that was on the old screen and lies outside the new grid gets the reset too.
    auto outside = pylk::last_change_in(t, Region{60, 10, 5, 5});
    EXPECT_EQ(outside.seq, 3u);
    EXPECT_EQ(outside.current, 3u);
}

TEST(ChangeTracker, MarkStampsTheTilesUnderTheRectangles) {
    pylk::ChangeTracker t;
    pylk::reset_change_tracker(t, 1920, 1080);
    // One call, one seq, whatever the number of rectangles.
    mark(t, {{16, 16, 17, 17}, {100, 200, 300, 400}});
    EXPECT_EQ(t.seq(), 2u);
    EXPECT_EQ(seq_in(t, {16, 16, 16, 16}), 2u);    // the tile itself
    EXPECT_EQ(seq_in(t, {0, 0, 16, 16}), 1u);      // its neighbour above-left
    EXPECT_EQ(seq_in(t, {32, 16, 16, 16}), 1u);    // and right
    EXPECT_EQ(seq_in(t, {0, 0, 17, 17}), 2u);      // a region touching the tile
    EXPECT_EQ(seq_in(t, {96, 192, 1, 1}), 2u);     // rectangles cover whole tiles
    EXPECT_EQ(seq_in(t, {304, 400, 16, 16}), 1u);  // right and bottom are exclusive
    EXPECT_EQ(seq_in(t, {288, 384, 1, 1}), 2u);
    EXPECT_EQ(pylk::last_change_in(t, std::nullopt).seq, 2u);

    // On equal seqs the first tile's time stays; a newer tile wins.
    mark(t, {{500, 500, 501, 501}});
    auto region = pylk::last_change_in(t, Region{0, 0, 1920, 1080});
    EXPECT_EQ(region.seq, 3u);
    EXPECT_EQ(region.time, pylk::last_change_in(t, std::nullopt).time);
    EXPECT_EQ(seq_in(t, {0, 0, 400, 400}), 2u);
    EXPECT_EQ(pylk::last_change_in(t, Region{0, 0, 400, 400}).current, 3u);
}

TEST(ChangeTracker, RectanglesAreClippedAndEmptyOnesChangeNothing) {
    pylk::ChangeTracker t;
    pylk::reset_change_tracker(t, 100, 100);  // 7 x 7 tiles, the last ones reach beyond
    const std::vector<std::vector<DirtyRect>> nothing = {
        {},
        {{100, 0, 200, 50}},  // right of the grid
        {{0, 100, 50, 200}},  // below it
        {{50, 50, 50, 60}},   // empty: right == left
        {{60, 50, 50, 60}},   // right < left
        {{0, 50, 100, 50}},   // empty: bottom == top
        {{4000000000u, 0, UINT32_MAX, 10}},
    };
    for (const auto& rects : nothing) {
        auto watch_before = t.seq_tx.value();
        pylk::mark_damage(t, rects);
        EXPECT_EQ(t.seq(), 1u);
        EXPECT_EQ(t.seq_tx.value(), watch_before);
    }
    // A rectangle running past the edge is clipped, and stamps the partial last tile.
    mark(t, {{90, 90, UINT32_MAX, UINT32_MAX}});
    EXPECT_EQ(t.seq(), 2u);
    EXPECT_EQ(seq_in(t, {99, 99, 1, 1}), 2u);
    EXPECT_EQ(seq_in(t, {79, 79, 1, 1}), 1u);
}

TEST(ChangeTracker, RegionsAreClippedWithSaturatingSums) {
    pylk::ChangeTracker t;
    pylk::reset_change_tracker(t, 64, 64);
    mark(t, {{48, 48, 64, 64}});
    EXPECT_TRUE(t.starts_on_screen({63, 63, 1, 1}));
    EXPECT_TRUE(t.starts_on_screen({40, 40, UINT32_MAX, UINT32_MAX}));  // reaches beyond: clipped
    EXPECT_FALSE(t.starts_on_screen({64, 0, 1, 1}));
    EXPECT_FALSE(t.starts_on_screen({0, 64, 1, 1}));
    EXPECT_EQ(seq_in(t, {40, 40, UINT32_MAX, UINT32_MAX}), 2u);
    EXPECT_EQ(seq_in(t, {UINT32_MAX, 0, UINT32_MAX, 1}), 1u);  // off the grid: the reset
}

TEST(ChangeTracker, OddSizesRoundTheGridUp) {
    pylk::ChangeTracker t;
    pylk::reset_change_tracker(t, 17, 1);
    mark(t, {{16, 0, 17, 1}});
    EXPECT_EQ(seq_in(t, {16, 0, 1, 1}), 2u);
    EXPECT_EQ(seq_in(t, {0, 0, 16, 1}), 1u);
}
