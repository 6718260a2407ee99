#include "video/frame_planner.h"

#include <gtest/gtest.h>

namespace pylk {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point{} + 1000s;

VideoConfig config_with(std::uint64_t delay_ms = 150, std::uint32_t burst = 3,
                        std::chrono::microseconds coalesce = 0us) {
    VideoConfig c;
    c.framerate = 60;
    c.paintover_delay_ms = delay_ms;
    c.paintover_burst = burst;
    c.coalesce = coalesce;
    return c;
}

std::size_t ones(const std::vector<std::uint8_t>& map) { return std::count(map.begin(), map.end(), 1); }

// Rows over the whole width of the 640-pixel test picture, and the rows of an area.
std::optional<Area> whole_rows(std::optional<Band> rows) {
    if (!rows) return std::nullopt;
    return Area{*rows, {0, 640}};
}
std::optional<Band> rows_of(const std::optional<Area>& area) {
    if (!area) return std::nullopt;
    return area->rows;
}

TEST(MarkDamageBlocks, OnePixelMarksItsMacroblockAndAnEvenBand) {
    DamageState d(640, 480);
    d.pending = false;
    const auto events = damage_events().load();
    mark_damage_blocks(d, {{100, 37, 101, 38}}, t0);
    EXPECT_EQ(damage_events().load(), events + 1);
    EXPECT_EQ(ones(d.blocks), 1u);
    EXPECT_EQ(d.blocks[2 * d.mb_stride + 6], 1);
    EXPECT_EQ(d.band, (Band{37, 38}));
    EXPECT_TRUE(d.pending);
    EXPECT_EQ(d.since, t0);
    ASSERT_EQ(d.dirty.size(), 1u);

    // The grab evens the band: rows 36 to 37.
    FramePlanner planner(config_with(), 640, 480, t0);
    planner.sent(t0);  // no full refresh: the frame carries a map
    auto grab = planner.grab(d, t0 + 1ms);
    EXPECT_EQ(grab.band, (Band{36, 38}));
    ASSERT_TRUE(grab.damage);
    EXPECT_EQ((*grab.damage)[2 * d.mb_stride + 6], 1);
    EXPECT_EQ(ones(d.blocks), 0u) << "the capture's map starts afresh";
    EXPECT_FALSE(d.pending);
    EXPECT_FALSE(d.since);
}

TEST(MarkDamageBlocks, ClipsToTheEvenPictureAndDropsWhatIsLeftEmpty) {
    DamageState d(641, 481);  // odd: the last column and row are not encoded
    d.pending = false;
    const auto events = damage_events().load();
    mark_damage_blocks(d, {{640, 0, 641, 10}, {0, 480, 10, 481}, {5, 5, 5, 9}}, t0);
    EXPECT_EQ(damage_events().load(), events);
    EXPECT_FALSE(d.band);
    EXPECT_TRUE(d.dirty.empty());
    EXPECT_FALSE(d.pending);
    EXPECT_FALSE(d.since);

    // Reaching beyond the edge is clipped; the earliest arrival is kept.
    mark_damage_blocks(d, {{630, 470, 700, 500}}, t0);
    mark_damage_blocks(d, {{0, 0, 16, 16}}, t0 + 5ms);
    ASSERT_EQ(d.dirty.size(), 2u);
    EXPECT_EQ(d.dirty[0], (DirtyRect{630, 470, 640, 480}));
    EXPECT_EQ(d.band, (Band{0, 480}));
    EXPECT_EQ(d.since, t0);
    EXPECT_EQ(d.blocks[29 * d.mb_stride + 39], 1);
}

TEST(ConversionBands, AtLeast64RowsAndAtMostTheThreads) {
    struct Case {
        Band rows;
        std::uint64_t threads;
        std::vector<Band> bands;
    } cases[] = {
        {{0, 1080}, 4, {{0, 270}, {270, 540}, {540, 810}, {810, 1080}}},
        {{0, 100}, 4, {{0, 100}}},
        {{0, 1080}, 0, {{0, 1080}}},
        {{0, 1080}, 1, {{0, 1080}}},
        {{36, 38}, 4, {{36, 38}}},
        {{10, 200}, 4, {{10, 106}, {106, 200}}},  // 190 rows: 2 bands of 95, raised to 96
        {{0, 130}, 16, {{0, 66}, {66, 130}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(conversion_bands(c.rows, c.threads), c.bands) << c.rows.top << ".." << c.rows.bottom;
        for (const auto& b : conversion_bands(c.rows, c.threads)) EXPECT_EQ(b.top % 2, c.rows.top % 2);
    }
}

TEST(FramePlanner, StaleBandsFollowTheTwoSlots) {
    FramePlanner p(config_with(), 640, 480, t0);
    // A new pipeline converts both frames whole once.
    EXPECT_EQ(rows_of(p.area_to_convert(whole_rows(Band{0, 16}))), (Band{0, 480}));
    p.sent(t0);
    EXPECT_EQ(rows_of(p.area_to_convert(whole_rows(Band{100, 116}))), (Band{0, 480}));
    p.sent(t0 + 20ms);

    // Slot 0 converts its band joined with what changed while slot 1 was filled.
    ASSERT_EQ(p.slot(), 0u);
    EXPECT_EQ(rows_of(p.area_to_convert(whole_rows(Band{0, 16}))), (Band{0, 116}));
    EXPECT_EQ(rows_of(p.stale()[1]), (Band{0, 16}));
    p.sent(t0 + 40ms);
    // Slot 1: its stale rows 0..16 and the new band 100..116 in one range.
    EXPECT_EQ(rows_of(p.area_to_convert(whole_rows(Band{100, 116}))), (Band{0, 116}));
    EXPECT_EQ(rows_of(p.stale()[0]), (Band{100, 116}));
    EXPECT_FALSE(rows_of(p.stale()[1]));
    p.sent(t0 + 60ms);
    // Without a band only the stale rows convert, then nothing.
    EXPECT_EQ(rows_of(p.area_to_convert(whole_rows(std::nullopt))), (Band{100, 116}));
    p.sent(t0 + 80ms);
    EXPECT_EQ(rows_of(p.area_to_convert(whole_rows(std::nullopt))), std::nullopt);
}

// Only the columns that changed convert (evened for the chroma samples); what the
// other slot missed follows it in both directions.
TEST(FramePlanner, ConvertsOnlyTheDamagedColumns) {
    FramePlanner p(config_with(), 640, 480, t0);
    DamageState d(640, 480);
    p.area_to_convert(std::nullopt);
    p.sent(t0);
    p.area_to_convert(std::nullopt);
    p.sent(t0 + 20ms);

    mark_damage_blocks(d, {{101, 40, 151, 60}, {300, 10, 333, 20}}, t0 + 30ms);
    auto grab = p.grab(d, t0 + 30ms);
    EXPECT_EQ(grab.band, (Band{10, 60}));
    EXPECT_EQ(grab.columns, (Columns{100, 334}));
    EXPECT_FALSE(d.columns) << "taken with the band";
    EXPECT_EQ(p.area_to_convert(grab.area()), (Area{{10, 60}, {100, 334}}));
    p.sent(t0 + 30ms);

    mark_damage_blocks(d, {{0, 400, 17, 402}}, t0 + 50ms);
    grab = p.grab(d, t0 + 50ms);
    EXPECT_EQ(p.area_to_convert(grab.area()), (Area{{10, 402}, {0, 334}})) << "with the slot's stale area";
    p.sent(t0 + 50ms);
    EXPECT_EQ(p.area_to_convert(std::nullopt), (Area{{400, 402}, {0, 18}}));

    // A rectangle in the last column of an odd picture is dropped, one at the edge kept.
    DamageState odd(641, 480);
    mark_damage_blocks(odd, {{640, 0, 641, 10}}, t0);
    EXPECT_FALSE(odd.columns);
    mark_damage_blocks(odd, {{639, 0, 641, 10}}, t0);
    EXPECT_EQ(odd.columns, (Columns{639, 640}));
}

TEST(FramePlanner, PacesGrabsToAtMostOnePer085Periods) {
    FramePlanner p(config_with(), 640, 480, t0);
    EXPECT_EQ(p.gate(t0, false, true, t0).kind, Gate::go) << "the first frame goes at once";
    p.sent(t0);
    // Damage 5 ms after a grab waits for the rest of 14.17 ms, for the wake event only.
    Gate g = p.gate(t0 + 5ms, false, true, t0 + 5ms);
    EXPECT_EQ(g.kind, Gate::pace);
    EXPECT_EQ(g.wait, 10ms);
    EXPECT_EQ(p.gate(t0 + 14ms, false, true, t0 + 5ms).kind, Gate::pace);
    EXPECT_EQ(p.gate(t0 + 14200us, false, true, t0 + 5ms).kind, Gate::go);
    // A wanted keyframe is paced too.
    EXPECT_EQ(p.gate(t0 + 1ms, true, false, std::nullopt).kind, Gate::pace);
}

TEST(FramePlanner, AnIdleLoopWaitsThePaceOutOnlyWhenTheScreenOutpacesTheFrames) {
    FramePlanner p(config_with(), 640, 480, t0);
    DamageState d(640, 480);
    const auto frame_at = [&](Clock::time_point damaged, Clock::time_point grabbed) {
        mark_damage_blocks(d, {{0, 0, 32, 32}}, damaged);
        p.grab(d, grabbed);
        p.sent(grabbed);
    };
    // A 60 fps screen: its damage comes after the pace, so the loop waits for it at once.
    frame_at(t0, t0);
    frame_at(t0 + 16ms, t0 + 16ms);
    EXPECT_EQ(p.gate(t0 + 18ms, false, false, std::nullopt).kind, Gate::idle);
    // A 120 fps screen: damage 8 ms after a grab had to wait for the pace anyway, so the
    // next frame's wait is the pace's rest, for the wake event only.
    frame_at(t0 + 40ms, t0 + 40ms);
    frame_at(t0 + 48ms, t0 + 54200us);
    const Gate g = p.gate(t0 + 57ms, false, false, std::nullopt);
    EXPECT_EQ(g.kind, Gate::pace);
    EXPECT_EQ(g.wait, 12ms);
    EXPECT_EQ(p.gate(t0 + 68500us, false, false, std::nullopt).kind, Gate::idle) << "the pace is out";
}

TEST(FramePlanner, CoalescingHoldsDamageBack) {
    FramePlanner p(config_with(150, 3, 20ms), 640, 480, t0 - 1s);
    Gate g = p.gate(t0 + 5ms, false, true, t0);
    EXPECT_EQ(g.kind, Gate::coalesce);
    EXPECT_EQ(g.sleep, 15ms);
    EXPECT_EQ(p.gate(t0 + 19999us, false, true, t0).kind, Gate::coalesce);
    EXPECT_EQ(p.gate(t0 + 20ms, false, true, t0).kind, Gate::go);
    // Without coalescing nothing is held back.
    FramePlanner plain(config_with(), 640, 480, t0 - 1s);
    EXPECT_EQ(plain.gate(t0, false, true, t0).kind, Gate::go);
}

TEST(FramePlanner, IdleWaitsForDamageOrThePaintOverDelay) {
    FramePlanner p(config_with(), 640, 480, t0);
    Gate g = p.gate(t0 + 1s, false, false, std::nullopt);
    EXPECT_EQ(g.kind, Gate::idle);
    EXPECT_EQ(g.wait, 100ms);

    DamageState d(640, 480);
    p.sent(t0);
    mark_damage_blocks(d, {{0, 0, 32, 32}}, t0 + 10ms);
    auto grab = p.grab(d, t0 + 20ms);
    p.choose(false, grab, false, std::nullopt, t0 + 20ms);
    EXPECT_EQ(p.paintover_left(), 3u);
    // Still: wait out the paint-over delay from the last change (+1 ms).
    g = p.gate(t0 + 70ms, false, false, std::nullopt);
    EXPECT_EQ(g.kind, Gate::idle);
    EXPECT_EQ(g.wait, 101ms);
    EXPECT_FALSE(p.paintover_due(t0 + 169ms));
    EXPECT_TRUE(p.paintover_due(t0 + 170ms));
}

TEST(FramePlanner, DamageFrameThenPaintOverBurstOfThree) {
    FramePlanner p(config_with(), 640, 480, t0);
    DamageState d(640, 480);
    // The first frame after viewers came is a full refresh: no map.
    auto first = p.grab(d, t0);
    EXPECT_FALSE(first.damage);
    auto c = p.choose(true, first, false, std::nullopt, t0);
    EXPECT_TRUE(c.keyframe);
    EXPECT_TRUE(c.clear_want_keyframe);
    EXPECT_FALSE(c.damage);
    p.sent(t0);
    EXPECT_EQ(p.paintover_left(), 3u) << "a keyframe arms a burst, so that its picture gets sharpened";

    mark_damage_blocks(d, {{0, 0, 32, 32}}, t0 + 100ms);
    auto grab = p.grab(d, t0 + 100ms);
    c = p.choose(false, grab, false, std::nullopt, t0 + 100ms);
    EXPECT_FALSE(c.keyframe);
    EXPECT_FALSE(c.paintover);
    ASSERT_TRUE(c.damage);
    EXPECT_EQ(ones(*c.damage), 4u);
    EXPECT_EQ(c.band, (Band{0, 32}));
    p.sent(t0 + 100ms);

    // Still since t = 100 ms: three paint-overs from t = 250 ms, one per pass.
    for (int i = 0; i < 3; ++i) {
        const auto now = t0 + 250ms + i * 20ms;
        ASSERT_TRUE(p.paintover_due(now)) << i;
        auto still = p.grab(d, now);
        EXPECT_FALSE(still.band);
        auto unsharpened = p.paintover_rows();
        ASSERT_TRUE(unsharpened) << i;
        EXPECT_EQ(unsharpened->rows, (Band{0, 480})) << "everything is unsharpened after the keyframe";
        c = p.choose(false, still, true, unsharpened, now);
        EXPECT_TRUE(c.paintover);
        EXPECT_TRUE(c.counts_paintover);
        EXPECT_FALSE(c.keyframe);
        EXPECT_EQ(c.paintover_done, i == 2);
        ASSERT_TRUE(c.damage);
        EXPECT_EQ(c.band, (Band{0, 480}));
        p.sent(now);
    }
    EXPECT_FALSE(p.paintover_due(t0 + 1s));
    EXPECT_EQ(ones(p.unsharpened()), 0u);
    EXPECT_EQ(p.gate(t0 + 1s, false, false, std::nullopt).wait, 100ms);
}

TEST(FramePlanner, NewDamageReArmsTheBurst) {
    FramePlanner p(config_with(), 640, 480, t0);
    DamageState d(640, 480);
    p.sent(t0);
    mark_damage_blocks(d, {{0, 0, 16, 16}}, t0);
    p.choose(false, p.grab(d, t0), false, std::nullopt, t0);
    p.sent(t0);
    auto now = t0 + 200ms;
    p.choose(false, p.grab(d, now), true, p.paintover_rows(), now);
    EXPECT_EQ(p.paintover_left(), 2u);
    mark_damage_blocks(d, {{0, 0, 16, 16}}, now + 10ms);
    p.choose(false, p.grab(d, now + 10ms), true, std::nullopt, now + 10ms);
    EXPECT_EQ(p.paintover_left(), 3u);
    EXPECT_FALSE(p.paintover_due(now + 100ms));
    EXPECT_TRUE(p.paintover_due(now + 160ms));
}

TEST(FramePlanner, RefinesSharpenWhatStayedStillWhileOtherPartsChange) {
    FramePlanner p(config_with(), 640, 480, t0);
    DamageState d(640, 480);
    p.sent(t0);
    // Damage at t = 0, then damage elsewhere at 400 ms refines the first area.
    mark_damage_blocks(d, {{0, 0, 16, 16}}, t0);
    p.choose(false, p.grab(d, t0), false, std::nullopt, t0);
    mark_damage_blocks(d, {{0, 400, 16, 416}}, t0 + 400ms);
    auto c = p.choose(false, p.grab(d, t0 + 400ms), false, std::nullopt, t0 + 400ms);
    EXPECT_TRUE(c.refine);
    EXPECT_TRUE(c.paintover);
    EXPECT_EQ(c.band, (Band{0, 416})) << "widened by the refined rows";
    ASSERT_TRUE(c.damage);
    EXPECT_EQ((*c.damage)[0], 1);
    EXPECT_EQ((*c.damage)[25 * 40], 1);
    EXPECT_EQ(ones(*c.damage), 2u);
    // A change at 700 ms refines the second area, one at 1000 ms the third.
    mark_damage_blocks(d, {{320, 0, 336, 16}}, t0 + 700ms);
    c = p.choose(false, p.grab(d, t0 + 700ms), false, std::nullopt, t0 + 700ms);
    EXPECT_TRUE(c.refine);
    mark_damage_blocks(d, {{320, 400, 336, 416}}, t0 + 1000ms);
    c = p.choose(false, p.grab(d, t0 + 1000ms), false, std::nullopt, t0 + 1000ms);
    EXPECT_TRUE(c.refine);
    // Still now: only the last change is left for the paint-over.
    const auto now = t0 + 1200ms;
    ASSERT_TRUE(p.paintover_due(now));
    p.grab(d, now);
    EXPECT_EQ(ones(p.unsharpened()), 1u);
    // After a burst nothing is unsharpened: a paint-over that came due would find
    // nothing to sharpen and the loop cancels it.
    FramePlanner q(config_with(), 640, 480, t0);
    q.sent(t0);
    mark_damage_blocks(d, {{0, 0, 16, 16}}, t0);
    q.choose(false, q.grab(d, t0), false, std::nullopt, t0);
    mark_damage_blocks(d, {{0, 400, 16, 416}}, t0 + 400ms);
    q.choose(false, q.grab(d, t0 + 400ms), false, std::nullopt, t0 + 400ms);
    // Only the last area is unsharpened now: paint it over.
    EXPECT_EQ(ones(q.unsharpened()), 1u);
    q.choose(false, q.grab(d, t0 + 600ms), true, q.paintover_rows(), t0 + 600ms);
    q.choose(false, q.grab(d, t0 + 620ms), true, q.paintover_rows(), t0 + 620ms);
    q.choose(false, q.grab(d, t0 + 640ms), true, q.paintover_rows(), t0 + 640ms);
    EXPECT_EQ(q.paintover_left(), 0u);
    EXPECT_FALSE(q.paintover_rows());
}

TEST(FramePlanner, RefinesWaitForTheirInterval) {
    FramePlanner p(config_with(), 640, 480, t0);
    DamageState d(640, 480);
    p.sent(t0);
    mark_damage_blocks(d, {{0, 0, 16, 16}}, t0);
    p.choose(false, p.grab(d, t0), false, std::nullopt, t0);
    // 200 ms: the first area is not yet 300 ms still.
    mark_damage_blocks(d, {{0, 400, 16, 416}}, t0 + 200ms);
    EXPECT_FALSE(p.choose(false, p.grab(d, t0 + 200ms), false, std::nullopt, t0 + 200ms).refine);
    // 310 ms: still enough, and 250 ms since the loop started.
    mark_damage_blocks(d, {{0, 400, 16, 416}}, t0 + 310ms);
    auto c = p.choose(false, p.grab(d, t0 + 310ms), false, std::nullopt, t0 + 310ms);
    EXPECT_TRUE(c.refine);
    EXPECT_EQ(c.band, (Band{0, 416}));
    // Another area still for 300 ms, but only 100 ms since the last refine.
    mark_damage_blocks(d, {{320, 0, 336, 16}}, t0 + 410ms);
    mark_damage_blocks(d, {{320, 400, 336, 416}}, t0 + 410ms);
    EXPECT_FALSE(p.choose(false, p.grab(d, t0 + 410ms), false, std::nullopt, t0 + 410ms).refine);
}

// A viewer joining a still screen gets a keyframe at the everyday quality; the burst
// that follows sharpens all of it, although nothing on the screen changed.
TEST(FramePlanner, KeyframeWhileStillIsFollowedByAPaintOverOfTheWholePicture) {
    FramePlanner p(config_with(), 640, 480, t0);
    DamageState d(640, 480);
    p.area_to_convert(std::nullopt);
    p.sent(t0);
    p.area_to_convert(std::nullopt);
    p.sent(t0 + 20ms);
    d.pending = false;
    auto grab = p.grab(d, t0 + 1s);
    EXPECT_FALSE(grab.band);
    EXPECT_EQ(rows_of(p.area_to_convert(whole_rows(grab.band))), std::nullopt) << "nothing stale";
    auto c = p.choose(true, grab, false, std::nullopt, t0 + 1s);
    EXPECT_TRUE(c.keyframe);
    EXPECT_FALSE(c.paintover);
    EXPECT_FALSE(c.band);
    EXPECT_EQ(ones(p.unsharpened()), p.unsharpened().size());
    p.sent(t0 + 1s);
    EXPECT_EQ(p.paintover_left(), 3u);
    EXPECT_FALSE(p.paintover_due(t0 + 1s + 149ms));
    for (int i = 0; i < 3; ++i) {
        const auto now = t0 + 1s + 150ms + i * 20ms;
        ASSERT_TRUE(p.paintover_due(now)) << i;
        auto still = p.grab(d, now);
        auto unsharpened = p.paintover_rows();
        ASSERT_TRUE(unsharpened) << i;
        EXPECT_EQ(unsharpened->rows, (Band{0, 480})) << i;
        c = p.choose(false, still, true, unsharpened, now);
        EXPECT_TRUE(c.paintover) << i;
        EXPECT_FALSE(c.keyframe) << i;
        EXPECT_EQ(c.paintover_done, i == 2);
        ASSERT_TRUE(c.damage) << i;
        EXPECT_EQ(ones(*c.damage), c.damage->size()) << i;
        p.sent(now);
    }
    EXPECT_FALSE(p.paintover_due(t0 + 10s));
}

// Blocks that the encoder reports as left coarse are painted over again, also after the
// burst ended, until none are reported; a map of the wrong size changes nothing.
TEST(FramePlanner, UnfinishedBlocksArePaintedOverBeyondTheBurst) {
    FramePlanner p(config_with(150, 1), 640, 480, t0);
    DamageState d(640, 480);
    p.sent(t0);
    mark_damage_blocks(d, {{0, 0, 16, 16}}, t0);
    p.choose(false, p.grab(d, t0), false, std::nullopt, t0);
    p.sent(t0);
    auto now = t0 + 200ms;
    auto still = p.grab(d, now);
    auto c = p.choose(false, still, true, p.paintover_rows(), now);
    EXPECT_TRUE(c.paintover_done);
    p.sent(now);
    EXPECT_FALSE(p.paintover_due(now + 1s));

    p.unfinished(std::vector<std::uint8_t>(7, 1));
    EXPECT_FALSE(p.paintover_due(now + 1s)) << "a map of another size";
    std::vector<std::uint8_t> left(40 * 30, 0);
    left[40 * 29 + 39] = 1;  // the bottom right macroblock
    p.unfinished(left);
    ASSERT_TRUE(p.paintover_due(now + 1s));
    auto rows = p.paintover_rows();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->rows, (Band{464, 480}));
    c = p.choose(false, p.grab(d, now + 1s), true, rows, now + 1s);
    EXPECT_TRUE(c.paintover);
    EXPECT_TRUE(c.paintover_done);
    ASSERT_TRUE(c.damage);
    EXPECT_EQ(*c.damage, left);
    p.sent(now + 1s);
    EXPECT_FALSE(p.paintover_due(now + 2s));
}

// Under a cap far below what the coarse blocks need, the paint-overs change nothing:
// they stop after a few reports without progress, and a report that shows progress,
// or a change on the screen, gives them their rounds again.
TEST(FramePlanner, PaintOversOfCoarseBlocksStopWhenTheyGetNowhere) {
    constexpr auto rounds = FramePlanner::rounds_without_progress;
    auto coarse = [](std::size_t n) {
        std::vector<std::uint8_t> map(40 * 30, 0);
        std::fill_n(map.begin(), n, std::uint8_t{1});
        return map;
    };
    struct Case {
        const char* name;
        std::vector<std::size_t> reports;  // coarse blocks, one report after each paint-over
        std::size_t painted;               // paint-overs that follow the keyframe's report
    };
    const std::vector<Case> cases = {
        {"the same every time", std::vector<std::size_t>(20, 500), rounds},
        {"worse, then the same", {600, 700, 700, 700, 700}, rounds},
        {"slowly better", {400, 300, 300, 300, 200, 200, 200, 200, 200}, 8},
        {"finished", {300, 0}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FramePlanner p(config_with(150, 1), 640, 480, t0);
        DamageState d(640, 480);
        p.sent(t0);
        // The keyframe arms the burst and reports its own coarse blocks.
        EXPECT_TRUE(p.choose(true, p.grab(d, t0), false, std::nullopt, t0).keyframe);
        p.sent(t0);
        EXPECT_TRUE(p.unfinished(coarse(500)));
        auto now = t0;
        std::size_t painted = 0;
        for (std::size_t report : c.reports) {
            now += 200ms;
            if (!p.paintover_due(now)) break;
            auto po = p.choose(false, p.grab(d, now), true, p.paintover_rows(), now);
            ASSERT_TRUE(po.paintover);
            p.sent(now);
            ++painted;
            if (report > 0) p.unfinished(coarse(report));
        }
        EXPECT_EQ(painted, c.painted);
        EXPECT_FALSE(p.paintover_due(now + 10s)) << "a still screen costs nothing";

        // A change arms a new burst, whose coarse blocks get their rounds again.
        mark_damage_blocks(d, {{0, 0, 16, 16}}, now);
        p.choose(false, p.grab(d, now), false, std::nullopt, now);
        p.sent(now);
        now += 200ms;
        ASSERT_TRUE(p.paintover_due(now));
        p.choose(false, p.grab(d, now), true, p.paintover_rows(), now);
        p.sent(now);
        EXPECT_TRUE(p.unfinished(coarse(500)));
        EXPECT_TRUE(p.paintover_due(now + 200ms));
    }
}

TEST(FramePlanner, KeyframeDuringABurstIsAPaintOverKeyframe) {
    FramePlanner p(config_with(150, 1), 640, 480, t0);
    DamageState d(640, 480);
    p.sent(t0);
    mark_damage_blocks(d, {{0, 0, 16, 16}}, t0);
    p.choose(false, p.grab(d, t0), false, std::nullopt, t0);
    auto now = t0 + 200ms;
    auto c = p.choose(true, p.grab(d, now), true, std::nullopt, now);
    EXPECT_TRUE(c.keyframe);
    EXPECT_TRUE(c.paintover);
    EXPECT_TRUE(c.paintover_done);
    EXPECT_TRUE(c.counts_paintover);
    EXPECT_FALSE(c.damage);
    EXPECT_EQ(ones(p.unsharpened()), 0u);
}

TEST(FramePlanner, FullRefreshFramesCarryNoMap) {
    FramePlanner p(config_with(), 640, 480, t0);
    DamageState d(640, 480);
    p.sent(t0);
    p.new_viewers();
    mark_damage_blocks(d, {{0, 0, 16, 16}}, t0 + 1ms);
    auto grab = p.grab(d, t0 + 2ms);
    EXPECT_FALSE(grab.damage);
    EXPECT_EQ(ones(d.blocks), 0u);
    auto c = p.choose(false, grab, false, std::nullopt, t0 + 2ms);
    EXPECT_FALSE(c.damage);
    EXPECT_EQ(rows_of(p.area_to_convert(whole_rows(grab.band))), (Band{0, 480}));
    p.sent(t0 + 2ms);
    EXPECT_FALSE(p.full_refresh());
}

}  // namespace
}  // namespace pylk
