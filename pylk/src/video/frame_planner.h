// The frame loop's decisions, kept apart from its threads, events and clocks so that
// they can be tested with made-up instants:
//
// - DamageState and mark_damage_blocks: which 16x16 macroblocks and which rows the
//   capture's rectangles touched since the loop last took them;
// - FramePlanner: when to make a frame (idle, pacing, coalescing, paint-over delay),
//   which rows of which pool frame to convert, and what kind of frame to send
//   (damage, refine, keyframe, paint-over).
#pragma once

#include "hub/dirty_rect.h"
#include "hub/hub.h"
#include "video/frame_job.h"
#include "video/video.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace pylk {

// `band` widened to cover `more` (or `more` when there is no band).
Band widen(const std::optional<Band>& band, Band more);

// Columns [left, right) of the picture.
struct Columns {
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    bool operator==(const Columns&) const = default;
};

// A part of the picture to convert: rows and the columns they changed in.
struct Area {
    Band rows;
    Columns columns;
    bool operator==(const Area&) const = default;
};
// The smallest area that covers both (`more` when there is no area).
Area widen(const std::optional<Area>& area, Area more);

// Damage taken from the capture and not yet turned into a frame.
struct DamageState {
    DamageState(std::uint32_t even_width, std::uint32_t even_height);

    std::uint32_t even_width = 0, even_height = 0;  // the converted and encoded size
    std::uint64_t mb_stride = 0, mb_rows = 0;       // macroblocks per row, rows of macroblocks
    std::vector<std::uint8_t> blocks;               // 1 = touched since the loop last took the map
    std::optional<Band> band;                       // rows touched since the loop last took the band
    std::optional<Columns> columns;                 // columns touched, with the band
    std::vector<DirtyRect> dirty;                   // clipped rectangles for the change tracker
    bool pending = true;                            // damage that no frame has taken yet
    std::optional<Clock::time_point> since;         // when the oldest such damage arrived
};

// Records the rectangles: clipped to the even picture, empty ones dropped; each one
// left counts in damage_events, marks its macroblocks, widens the band (and its
// columns) and is kept for the change tracker.
void mark_damage_blocks(DamageState& damage, std::vector<DirtyRect> rects, Clock::time_point now);

// What the loop does before it grabs.
struct Gate {
    enum Kind {
        go,        // make a frame now
        idle,      // nothing to do: wait for the frame-ready or wake event
        pace,      // too soon after the last frame: wait for the wake event only
        coalesce,  // hold the damage back: sleep
    } kind = go;
    std::chrono::milliseconds wait{0};  // for idle: nothing means without limit
    bool unlimited = false;
    std::chrono::microseconds sleep{0};  // for coalesce
};

// Rows [top, bottom) cut into the bands that convert in parallel: at least 64 rows a
// band, at most `threads` bands, every band but the last of an even height.
std::vector<Band> conversion_bands(Band rows, std::uint64_t threads);

// The kind of frame and what it carries.
struct FrameChoice {
    bool keyframe = false;
    bool paintover = false;
    bool paintover_done = false;
    DamageMap damage;
    std::optional<Band> band;
    bool clear_want_keyframe = false;  // the loop clears it for the pass's viewers
    bool refine = false;               // counts in `refines`
    bool counts_paintover = false;     // counts in `paintovers`
};

// A copy of the unsharpened map and its rows, for a paint-over.
struct Unsharpened {
    std::vector<std::uint8_t> map;
    Band rows;
};

// The decision state of one run of the frame loop. All instants come from the caller.
class FramePlanner {
public:
    FramePlanner(const VideoConfig& config, std::uint32_t even_width, std::uint32_t even_height,
                 Clock::time_point start);

    std::chrono::nanoseconds period() const { return period_; }
    std::chrono::nanoseconds pace() const { return pace_; }
    double period_ms() const { return period_ms_; }

    // A paint-over frame is due: one is left and the screen has been still long enough.
    bool paintover_due(Clock::time_point now) const;

    // Steps before the grab: idle, pacing and coalescing.
    Gate gate(Clock::time_point now, bool want_keyframe, bool damage_pending,
              std::optional<Clock::time_point> damage_since) const;

    // Video viewers appeared: convert and code the whole picture next.
    void new_viewers();

    // Takes the damage for a frame: the macroblock map (none on a full refresh), the
    // band and its columns, evened.
    struct Grab {
        DamageMap damage;  // none on a full refresh: every macroblock counts
        std::optional<Band> band;
        Columns columns;  // where in the band's rows the damage lies; with a band only
        std::optional<Area> area() const {
            if (!band) return std::nullopt;
            return Area{*band, columns};
        }
    };
    Grab grab(DamageState& damage, Clock::time_point now);

    // When a paint-over is due without new damage: the copy of the unsharpened map and
    // its rows, or nothing (no macroblock left to sharpen: the burst is cancelled).
    std::optional<Unsharpened> paintover_rows();

    // The area of the slot's frame to convert for a frame whose damage lies in
    // `damaged`; updates the stale areas of both slots.
    std::optional<Area> area_to_convert(std::optional<Area> damaged);

    // Chooses the frame (keyframe wanted, the grab's damage and band, a paint-over due).
    FrameChoice choose(bool want_keyframe, const Grab& grab, bool paintover_due,
                       const std::optional<Unsharpened>& unsharpened, Clock::time_point now);

    // A frame grabbed at `grab_start` went out.
    void sent(Clock::time_point grab_start);
    // A pass found nothing to send.
    void nothing_sent() { full_refresh_ = false; }

    std::uint64_t slot() const { return slot_; }
    Clock::time_point last_frame() const { return last_frame_; }
    bool full_refresh() const { return full_refresh_; }
    // Macroblocks that a keyframe or paint-over left coarse (1, a map of the whole
    // picture): they count as unsharpened again, and a paint-over follows as long as
    // any remain, beyond the burst if need be, but only while the paint-overs get
    // somewhere: after `rounds_without_progress` reports in a row that are no better than
    // the best since the burst began, the cap is taken to be too low to finish them and
    // they wait for the next change. False when no paint-over follows for them. A map
    // of another size is ignored.
    bool unfinished(const std::vector<std::uint8_t>& map);
    static constexpr std::uint32_t rounds_without_progress = 3;

    std::uint32_t paintover_left() const { return paintover_left_; }
    void cancel_paintover() { paintover_left_ = 0; }
    const std::array<std::optional<Area>, 2>& stale() const { return stale_; }
    const std::vector<std::uint8_t>& unsharpened() const { return unsharpened_; }

private:
    Gate pace_gate(Clock::time_point now) const;
    std::uint32_t now_ms(Clock::time_point now) const;
    void all_unsharpened(Clock::time_point now);
    void arm_burst();
    std::optional<std::vector<std::uint8_t>> refine_map(Clock::time_point now);

    std::uint32_t even_width_, even_height_;
    std::uint64_t mb_stride_, mb_rows_, mb_count_;
    std::chrono::nanoseconds period_, pace_;
    double period_ms_;
    std::chrono::milliseconds paintover_delay_;
    std::uint32_t paintover_burst_;
    std::chrono::microseconds coalesce_;

    std::uint64_t slot_ = 0;
    std::array<std::optional<Area>, 2> stale_;
    std::vector<std::uint8_t> unsharpened_;
    std::vector<std::uint32_t> changed_ms_;
    Clock::time_point loop_start_;
    std::uint32_t paintover_left_ = 0;
    // The fewest coarse blocks reported since the burst was armed, and the reports since.
    std::optional<std::size_t> fewest_coarse_;
    std::uint32_t coarse_reports_without_progress_ = 0;
    Clock::time_point last_change_, last_frame_, last_refine_;
    bool full_refresh_ = true;
    // The damage of the last frame taken came before the pace was out.
    bool outpaced_ = false;
};

}  // namespace pylk
