#include "video/frame_planner.h"

#include <algorithm>
#include <limits>

namespace pylk {
namespace {

using namespace std::chrono_literals;

constexpr auto refine_interval = 250ms;
constexpr std::uint32_t refine_after_ms = 300;
constexpr std::uint64_t min_band_rows = 64;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

// The rows of the macroblock rows that hold a 1: [16 × lowest, 16 × (highest + 1)).
std::optional<Band> marked_rows(const std::vector<std::uint8_t>& map, std::uint64_t stride) {
    std::optional<std::uint64_t> low, high;
    for (std::size_t i = 0; i < map.size(); ++i) {
        if (!map[i]) continue;
        const std::uint64_t row = i / stride;
        if (!low) low = row;
        high = row;
    }
    if (!low) return std::nullopt;
    return Band{static_cast<std::uint32_t>(*low * 16), static_cast<std::uint32_t>((*high + 1) * 16)};
}

}  // namespace

Band widen(const std::optional<Band>& band, Band more) {
    if (!band) return more;
    return {std::min(band->top, more.top), std::max(band->bottom, more.bottom)};
}

Area widen(const std::optional<Area>& area, Area more) {
    if (!area) return more;
    return {widen(area->rows, more.rows),
            {std::min(area->columns.left, more.columns.left), std::max(area->columns.right, more.columns.right)}};
}

DamageState::DamageState(std::uint32_t w, std::uint32_t h)
    : even_width(w & ~1u),
      even_height(h & ~1u),
      mb_stride(ceil_div(even_width, 16)),
      mb_rows(ceil_div(even_height, 16)),
      blocks(mb_stride * mb_rows, 0) {}

void mark_damage_blocks(DamageState& d, std::vector<DirtyRect> rects, Clock::time_point now) {
    for (DirtyRect r : rects) {
        r.right = std::min(r.right, d.even_width);
        r.bottom = std::min(r.bottom, d.even_height);
        if (!(r.left < r.right && r.top < r.bottom)) continue;
        damage_events().fetch_add(1, std::memory_order_relaxed);
        const std::uint64_t col_end = ceil_div(r.right, 16), row_end = ceil_div(r.bottom, 16);
        for (std::uint64_t row = r.top / 16; row < row_end; ++row)
            std::fill(d.blocks.begin() + row * d.mb_stride + r.left / 16,
                      d.blocks.begin() + row * d.mb_stride + col_end, std::uint8_t{1});
        d.band = widen(d.band, {r.top, r.bottom});
        d.columns = d.columns ? Columns{std::min(d.columns->left, r.left), std::max(d.columns->right, r.right)}
                              : Columns{r.left, r.right};
        d.dirty.push_back(r);
        d.pending = true;
        if (!d.since) d.since = now;
    }
}

std::vector<Band> conversion_bands(Band rows, std::uint64_t threads) {
    if (rows.bottom <= rows.top) return {};
    const std::uint64_t n = rows.bottom - rows.top;
    const std::uint64_t count = std::min<std::uint64_t>(std::max<std::uint64_t>(1, n / min_band_rows), threads);
    if (threads == 0 || count <= 1) return {rows};
    std::uint64_t height = ceil_div(n, count);
    height += height & 1;
    std::vector<Band> bands;
    for (std::uint64_t top = rows.top; top < rows.bottom; top += height)
        bands.push_back({static_cast<std::uint32_t>(top),
                         static_cast<std::uint32_t>(std::min<std::uint64_t>(top + height, rows.bottom))});
    return bands;
}

FramePlanner::FramePlanner(const VideoConfig& config, std::uint32_t even_width, std::uint32_t even_height,
                           Clock::time_point start)
    : even_width_(even_width),
      even_height_(even_height),
      mb_stride_(ceil_div(even_width, 16)),
      mb_rows_(ceil_div(even_height, 16)),
      mb_count_(mb_stride_ * mb_rows_),
      paintover_burst_(config.paintover_burst),
      coalesce_(std::max(config.coalesce, std::chrono::microseconds(0))),
      unsharpened_(mb_count_, 0),
      changed_ms_(mb_count_, 0),
      loop_start_(start),
      last_change_(start),
      last_refine_(start) {
    // Start-up keeps the rate between 1 and 240; guard anyway, a zero would divide by zero.
    const double fps = config.framerate == 0 ? 60.0 : static_cast<double>(config.framerate);
    period_ = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / fps));
    pace_ = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(0.85 / fps));
    period_ms_ = 1000.0 / fps;
    // Far beyond any useful delay, and still clear of overflow in the instant arithmetic.
    paintover_delay_ = std::chrono::milliseconds(std::min<std::uint64_t>(config.paintover_delay_ms, 1'000'000'000'000));
    last_frame_ = start - period_;
    stale_ = {Area{{0, even_height}, {0, even_width}}, Area{{0, even_height}, {0, even_width}}};
}

std::uint32_t FramePlanner::now_ms(Clock::time_point now) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - loop_start_).count();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
}

bool FramePlanner::paintover_due(Clock::time_point now) const {
    return paintover_left_ > 0 && now - last_change_ >= paintover_delay_;
}

Gate FramePlanner::pace_gate(Clock::time_point now) const {
    const auto rest = pace_ - (now - last_frame_);
    return {Gate::pace,
            std::chrono::ceil<std::chrono::milliseconds>(std::chrono::ceil<std::chrono::microseconds>(rest))};
}

Gate FramePlanner::gate(Clock::time_point now, bool want_keyframe, bool damage_pending,
                        std::optional<Clock::time_point> damage_since) const {
    if (!want_keyframe && !damage_pending && !paintover_due(now)) {
        // When the screen changes faster than frames go out, its next damage will come
        // before the pace is out and could not be sent sooner: wait the pace out first, so
        // the loop wakes once a frame instead of once for the damage and again for the
        // pace. A slower screen's damage comes after the pace; waiting for it at once
        // spares the wake-up at the pace's end.
        if (outpaced_ && now - last_frame_ < pace_) return pace_gate(now);
        if (paintover_left_ == 0) return {Gate::idle, 100ms};
        const auto still = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_change_);
        const auto rest = std::max(paintover_delay_ - still, 0ms) + 1ms;
        if (rest.count() > std::numeric_limits<std::int32_t>::max()) return {Gate::idle, 0ms, true};
        return {Gate::idle, rest};
    }
    if (now - last_frame_ < pace_) return pace_gate(now);
    if (damage_since && coalesce_.count() > 0 && now - *damage_since < coalesce_) {
        Gate g{Gate::coalesce};
        g.sleep = std::chrono::ceil<std::chrono::microseconds>(coalesce_ - (now - *damage_since));
        return g;
    }
    return {Gate::go};
}

void FramePlanner::new_viewers() {
    stale_ = {Area{{0, even_height_}, {0, even_width_}}, Area{{0, even_height_}, {0, even_width_}}};
    full_refresh_ = true;
}

void FramePlanner::all_unsharpened(Clock::time_point now) {
    std::fill(unsharpened_.begin(), unsharpened_.end(), std::uint8_t{1});
    std::fill(changed_ms_.begin(), changed_ms_.end(), now_ms(now));
}

FramePlanner::Grab FramePlanner::grab(DamageState& damage, Clock::time_point now) {
    Grab g;
    damage.blocks.resize(mb_count_);
    if (full_refresh_) {
        std::fill(damage.blocks.begin(), damage.blocks.end(), std::uint8_t{0});
        all_unsharpened(now);
    } else {
        auto map = std::make_shared<std::vector<std::uint8_t>>(mb_count_, 0);
        map->swap(damage.blocks);
        const std::uint32_t ms = now_ms(now);
        for (std::size_t i = 0; i < map->size(); ++i) {
            if (!(*map)[i]) continue;
            unsharpened_[i] = 1;
            changed_ms_[i] = ms;
        }
        g.damage = std::move(map);
    }
    if (damage.pending) {
        outpaced_ = damage.since && *damage.since - last_frame_ < pace_;
        damage.pending = false;
        damage.since.reset();
        const auto columns = std::exchange(damage.columns, std::nullopt);
        if (auto band = std::exchange(damage.band, std::nullopt)) {
            const std::uint32_t top = band->top & ~1u;
            const std::uint32_t bottom = std::min((band->bottom + 1) & ~1u, even_height_);
            g.band = Band{top, bottom};
            // Even columns too: the 2x2 chroma samples of an edge column are then whole.
            const Columns c = columns.value_or(Columns{0, even_width_});
            g.columns = {c.left & ~1u, std::min((c.right + 1) & ~1u, even_width_)};
        }
    }
    return g;
}

std::optional<Unsharpened> FramePlanner::paintover_rows() {
    if (mb_count_ == 0) return std::nullopt;
    auto rows = marked_rows(unsharpened_, mb_stride_);
    if (!rows) return std::nullopt;
    return Unsharpened{unsharpened_, *rows};
}

std::optional<Area> FramePlanner::area_to_convert(std::optional<Area> damaged) {
    std::optional<Area>& mine = stale_[slot_];
    std::optional<Area>& other = stale_[1 - slot_];
    std::optional<Area> area;
    if (damaged) {
        area = widen(mine, *damaged);
        other = widen(other, *damaged);
    } else {
        area = mine;
    }
    mine.reset();
    if (!area) return std::nullopt;
    area->rows.bottom = std::min(area->rows.bottom, even_height_);
    area->columns.right = std::min(area->columns.right, even_width_);
    if (area->rows.top >= area->rows.bottom || area->columns.left >= area->columns.right) return std::nullopt;
    return area;
}

std::optional<std::vector<std::uint8_t>> FramePlanner::refine_map(Clock::time_point now) {
    if (mb_count_ == 0 || now - last_refine_ < refine_interval) return std::nullopt;
    std::vector<std::uint8_t> map(mb_count_, 0);
    const std::uint32_t ms = now_ms(now);
    bool any = false;
    for (std::size_t i = 0; i < mb_count_; ++i) {
        if (!unsharpened_[i]) continue;
        const std::uint32_t age = ms >= changed_ms_[i] ? ms - changed_ms_[i] : 0;
        if (age < refine_after_ms) continue;
        map[i] = 1;
        unsharpened_[i] = 0;
        any = true;
    }
    if (!any) return std::nullopt;
    return map;
}

FrameChoice FramePlanner::choose(bool want_keyframe, const Grab& grab, bool paintover_due,
                                 const std::optional<Unsharpened>& unsharpened, Clock::time_point now) {
    FrameChoice c;
    c.band = grab.band;
    const bool has_band = grab.band.has_value();

    if (has_band && !want_keyframe) {
        last_change_ = now;
        arm_burst();
        auto refine = refine_map(now);
        if (!refine) {
            c.damage = grab.damage;
            return c;
        }
        // Sharpen what has been still for a while, riding on a frame with new damage.
        last_refine_ = now;
        c.refine = true;
        c.paintover = true;
        if (auto rows = marked_rows(*refine, mb_stride_)) c.band = widen(c.band, *rows);
        std::vector<std::uint8_t> map = grab.damage ? *grab.damage : std::vector<std::uint8_t>(mb_count_, 1);
        for (std::size_t i = 0; i < map.size(); ++i)
            if ((*refine)[i]) map[i] = 1;
        c.damage = std::make_shared<const std::vector<std::uint8_t>>(std::move(map));
        return c;
    }

    if (want_keyframe && (has_band || !paintover_due)) {
        // The keyframe is coded at the everyday quality (and often held to the bitrate
        // cap): on a still screen nothing else would ever sharpen what it shows.
        last_change_ = now;
        arm_burst();
        c.clear_want_keyframe = true;
        all_unsharpened(now);
        c.keyframe = true;
        return c;
    }

    // A paint-over, without new damage.
    c.counts_paintover = true;
    if (paintover_left_ > 0) paintover_left_ -= 1;
    c.paintover = true;
    c.paintover_done = paintover_left_ == 0;
    if (want_keyframe) {
        c.clear_want_keyframe = true;
        all_unsharpened(now);
        c.keyframe = true;
    } else if (unsharpened) {
        c.damage = std::make_shared<const std::vector<std::uint8_t>>(unsharpened->map);
        c.band = widen(c.band, unsharpened->rows);
    }
    if (paintover_left_ == 0) std::fill(unsharpened_.begin(), unsharpened_.end(), std::uint8_t{0});
    return c;
}

void FramePlanner::arm_burst() {
    paintover_left_ = paintover_burst_;
    fewest_coarse_.reset();
    coarse_reports_without_progress_ = 0;
}

bool FramePlanner::unfinished(const std::vector<std::uint8_t>& map) {
    if (map.size() != mb_count_) return false;
    std::size_t coarse = 0;
    for (std::size_t i = 0; i < map.size(); ++i) {
        if (!map[i]) continue;
        unsharpened_[i] = 1;
        ++coarse;
    }
    if (coarse == 0) return false;
    if (!fewest_coarse_ || coarse < *fewest_coarse_) {
        fewest_coarse_ = coarse;
        coarse_reports_without_progress_ = 0;
    } else if (++coarse_reports_without_progress_ >= rounds_without_progress) {
        // A cap far below what these blocks need yields pictures that change nothing;
        // painting them over again would cost a frame a pass for good.
        return false;
    }
    paintover_left_ = std::max(paintover_left_, std::uint32_t{1});
    return true;
}

void FramePlanner::sent(Clock::time_point grab_start) {
    last_frame_ = grab_start;
    slot_ = 1 - slot_;
    full_refresh_ = false;
}

}  // namespace pylk
