#include "video/frame_loop.h"

#include "common/log.h"
#include "common/text.h"
#include "platform/system.h"
#include "video/rate_control.h"

#include <fmt/format.h>
#include <libyuv.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <thread>

namespace pylk {
namespace {

using namespace std::chrono_literals;

constexpr auto no_viewer_wait = 500ms;
constexpr auto flow_wait = 4ms;
constexpr auto buffer_wait = 50ms;
// No picture has more bands of 64 rows than this; more workers would only wait.
constexpr std::uint64_t max_workers = 64;

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void convert_band(std::span<const std::uint8_t> bgra, std::uint32_t stride_pixels, I420Frame& frame, Band rows,
                  Columns columns) {
    const std::size_t width = frame.width, chroma = frame.chroma_width(), left = columns.left;
    libyuv::ARGBToI420(bgra.data() + (std::size_t(rows.top) * stride_pixels + left) * 4,
                       static_cast<int>(stride_pixels * 4), frame.y.data() + rows.top * width + left,
                       static_cast<int>(width), frame.u.data() + (rows.top / 2) * chroma + left / 2,
                       static_cast<int>(chroma), frame.v.data() + (rows.top / 2) * chroma + left / 2,
                       static_cast<int>(chroma), static_cast<int>(columns.right - columns.left),
                       static_cast<int>(rows.bottom - rows.top));
}

std::string band_text(const std::optional<Band>& band) {
    return band ? fmt::format("Some(({}, {}))", band->top, band->bottom) : "None";
}

// The state of one run that is not a decision: the pool, the marker, the clocks.
class FrameLoop {
public:
    FrameLoop(Capture& capture, const VideoConfig& config, std::shared_ptr<Hub> hub,
              common::BoundedSender<FrameJob> jobs, common::Receiver<ReturnedFrame> buffers)
        : capture_(capture),
          config_(config),
          hub_(std::move(hub)),
          jobs_(std::move(jobs)),
          buffers_(std::move(buffers)),
          planner_(config, capture.even_width(), capture.even_height(), Clock::now()),
          // The loop's own thread converts one band; the others wait here between frames.
          workers_(config.convert_threads > 1 ? std::min<std::uint64_t>(config.convert_threads, max_workers) - 1 : 0),
          log_(common::log::get("pylk::video")) {
        for (auto& frame : pool_) frame = blank_frame(capture.even_width(), capture.even_height());
        rate_.reset(config_, *hub_);
        auto marker = platform::environment_variable("PYLK_DEBUG_MARKER");
        marker_enabled_ = marker && common::is_valid_utf8(*marker);
    }

    common::Result<void> run() {
        for (;;) {
            // 1. Stop checks: a resize request or a changed display rebuilds the pipeline.
            if (hub_->resize_request.lock()->has_value() || capture_.stopped) return {};
            take_damage(capture_);
            if (capture_.stopped) return {};
            report_damage();
            hub_->wake_event->reset();
            answer_screenshots();
            if (capture_.stopped) return {};
            while (auto returned = buffers_.try_recv()) take_back(std::move(*returned));

            auto viewers = hub_->video_subscribers();
            if (viewers.empty()) {
                if (had_viewers_) rate_.reset(config_, *hub_);
                wait_events(no_viewer_wait);
                had_viewers_ = false;
                continue;
            }
            rate_.tick(viewers, *hub_);
            const bool want_keyframe = std::any_of(viewers.begin(), viewers.end(), [](const auto& v) {
                return v->want_keyframe.load(std::memory_order_relaxed);
            });
            if (!had_viewers_) {
                planner_.new_viewers();
                capture_.damage.pending = true;
            }

            const Gate gate =
                planner_.gate(Clock::now(), want_keyframe, capture_.damage.pending, capture_.damage.since);
            if (gate.kind != Gate::go) {
                if (gate.kind == Gate::idle) {
                    wait_events(gate.unlimited ? std::chrono::hours(24) : gate.wait);
                } else if (gate.kind == Gate::pace) {
                    hub_->wake_event->wait(gate.wait);
                } else {
                    std::this_thread::sleep_for(gate.sleep);
                }
                had_viewers_ = true;
                continue;
            }
            if (!want_keyframe && flow_check(viewers, planner_.period_ms()) == Flow::blocked) {
                hub_->counters.flow_blocked.fetch_add(1, std::memory_order_relaxed);
                wait_events(flow_wait);
                had_viewers_ = true;
                continue;
            }
            if (!pool_[planner_.slot()]) {
                if (auto returned = buffers_.recv_for(buffer_wait)) take_back(std::move(*returned));
                if (!pool_[planner_.slot()]) {
                    had_viewers_ = true;
                    continue;
                }
            }
            if (auto sent = make_frame(want_keyframe, viewers); !sent) return sent;
        }
    }

private:
    // One picture answers every request waiting now, with or without viewers.
    void answer_screenshots() {
        std::vector<ScreenshotReply> requests;
        hub_->screenshots.with([&](auto& list) { requests.swap(list); });
        if (requests.empty()) return;
        auto shot = take_screenshot(capture_, *hub_);
        for (auto& request : requests) request.answer(shot);
    }

    void wait_events(std::chrono::milliseconds timeout) {
        platform::Event* events[] = {capture_.desktop->frame_ready().get(), hub_->wake_event.get()};
        platform::wait_any(events, timeout);
    }

    void take_back(ReturnedFrame returned) {
        if (!returned.unfinished.empty()) {
            const auto coarse = std::count(returned.unfinished.begin(), returned.unfinished.end(), std::uint8_t{1});
            if (planner_.unfinished(returned.unfinished)) {
                log_->debug("paint-over: {} macroblocks left coarse by the bitrate cap", coarse);
            } else {
                log_->debug("paint-over: {} macroblocks stay coarse under the bitrate cap until the screen changes",
                            coarse);
            }
        }
        pool_[returned.slot & 1] = std::move(returned.frame);
    }

    void report_damage() {
        if (capture_.damage.dirty.empty()) return;
        mark_damage(hub_->change_tracker, capture_.damage.dirty);
        capture_.damage.dirty.clear();
    }

    // Steps from the grab to the send. Success also when nothing was worth sending.
    common::Result<void> make_frame(bool want_keyframe, const std::vector<std::shared_ptr<Subscriber>>& viewers) {
        auto& counters = hub_->counters;
        const Clock::time_point grab_start = Clock::now();
        const Clock::time_point captured_at = capture_.damage.since.value_or(grab_start);
        counters.damage_wait_us_total.fetch_add(whole_us(grab_start - captured_at), std::memory_order_relaxed);
        const bool paintover_due = planner_.paintover_due(grab_start);
        FramePlanner::Grab grab = planner_.grab(capture_.damage, grab_start);

        std::int64_t marker = -1;
        if (marker_enabled_) marker = read_debug_marker(grab.band, grab_start, captured_at);

        if (!want_keyframe && !paintover_due && !grab.band) {
            planner_.nothing_sent();
            had_viewers_ = true;
            return {};
        }
        std::optional<Unsharpened> unsharpened;
        if (!want_keyframe && paintover_due && !grab.band) {
            unsharpened = planner_.paintover_rows();
            if (!unsharpened) {
                planner_.cancel_paintover();
                planner_.nothing_sent();
                had_viewers_ = true;
                return {};
            }
        }

        const std::uint64_t slot = planner_.slot();
        I420Frame frame = std::move(*pool_[slot]);
        pool_[slot].reset();
        const Clock::time_point convert_start = Clock::now();
        if (auto area = planner_.area_to_convert(grab.area())) {
            // Straight from the captured picture: a smaller one (re-opening at another
            // size) leaves the frame as it was, and the display change ends the loop.
            capture_.desktop->read_pixels(area->rows.bottom, [&](std::span<const std::uint8_t> pixels) {
                convert_area(pixels, capture_.width, frame, *area, config_.convert_threads, &workers_);
            });
        }
        const Clock::time_point convert_end = Clock::now();
        counters.grab_us_total.fetch_add(whole_us(convert_start - grab_start), std::memory_order_relaxed);
        counters.convert_us_total.fetch_add(whole_us(convert_end - convert_start), std::memory_order_relaxed);
        counters.captured.fetch_add(1, std::memory_order_relaxed);

        const FrameChoice choice = planner_.choose(want_keyframe, grab, paintover_due, unsharpened, convert_end);
        if (choice.clear_want_keyframe)
            for (const auto& v : viewers) v->want_keyframe.store(false, std::memory_order_relaxed);
        if (choice.refine) counters.refines.fetch_add(1, std::memory_order_relaxed);
        if (choice.counts_paintover) counters.paintovers.fetch_add(1, std::memory_order_relaxed);

        FrameJob job;
        job.captured_at = captured_at;
        job.frame = std::move(frame);
        job.slot = slot;
        job.damage = choice.damage;
        job.marker = marker;
        job.band = choice.band;
        job.keyframe = choice.keyframe;
        job.paintover = choice.paintover;
        job.paintover_done = choice.paintover_done;
        if (!jobs_.send(std::move(job))) return common::make_error("encoder gone");
        planner_.sent(grab_start);
        had_viewers_ = true;
        return {};
    }

    std::int64_t read_debug_marker(const std::optional<Band>& band, Clock::time_point grab_start,
                                   Clock::time_point damage_seen) {
        const bool info = log_->should_log(spdlog::level::info);
        if (info) {
            const double dt = std::chrono::duration<double, std::milli>(grab_start - planner_.last_frame()).count();
            log_->info("cap dt {:.1f} ms band {} grab {} us", dt, band_text(band), whole_us(Clock::now() - grab_start));
            // How long the damage waited in the loop (pacing, coalescing, flow) before the grab.
            log_->info("damage seen {} us before the grab", whole_us(grab_start - damage_seen));
        }
        const auto value = platform::environment_variable("PYLK_DEBUG_MARKER");
        std::optional<Marker> marker;
        capture_.desktop->read_pixels(capture_.height, [&](std::span<const std::uint8_t> pixels) {
            marker = read_marker(pixels, capture_.width, capture_.height, parse_marker_place(value.value_or("")));
        });
        if (!marker) return -1;
        if (info) {
            const std::int64_t age = (wall_ms() % (1 << 24)) - static_cast<std::int64_t>(marker->stamp);
            log_->info("marker {} frame {} age {} ms", "grab", marker->frame, age);
        }
        return marker->stamp;
    }

    Capture& capture_;
    const VideoConfig& config_;
    std::shared_ptr<Hub> hub_;
    common::BoundedSender<FrameJob> jobs_;
    common::Receiver<ReturnedFrame> buffers_;
    FramePlanner planner_;
    ConvertWorkers workers_;
    RateControl rate_;
    std::array<std::optional<I420Frame>, 2> pool_;
    bool had_viewers_ = false;
    bool marker_enabled_ = false;
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace

common::Result<void> run_frame_loop(Capture& capture, const VideoConfig& config, std::shared_ptr<Hub> hub,
                                    common::BoundedSender<FrameJob> jobs, common::Receiver<ReturnedFrame> buffers) {
    FrameLoop loop(capture, config, std::move(hub), std::move(jobs), std::move(buffers));
    return loop.run();
}

ConvertWorkers::ConvertWorkers(std::size_t count) {
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the caller converts what they would have
        }
    }
}

ConvertWorkers::~ConvertWorkers() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_) t.join();
}

void ConvertWorkers::run(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (count == 0) return;
    if (threads_.empty() || count == 1) {
        for (std::size_t i = 0; i < count; ++i) job(i);
        return;
    }
    const std::size_t shared = count - 1;
    {
        std::lock_guard lock(mutex_);
        job_ = &job;
        count_ = shared;
        next_ = 0;
        ++round_;
    }
    // Wake only as many workers as there are jobs for them.
    for (std::size_t i = 0; i < std::min(shared, threads_.size()); ++i) start_.notify_one();
    job(count - 1);
    std::unique_lock lock(mutex_);
    while (next_ < count_) {
        const std::size_t i = next_++;
        ++running_;
        lock.unlock();
        job(i);
        lock.lock();
        --running_;
    }
    done_.wait(lock, [&] { return running_ == 0; });
    job_ = nullptr;
    count_ = next_ = 0;
}

void ConvertWorkers::work() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        start_.wait(lock, [&] { return stop_ || (round_ != seen && next_ < count_); });
        if (stop_) return;
        seen = round_;
        while (next_ < count_) {
            const std::size_t i = next_++;
            ++running_;
            const auto* job = job_;
            lock.unlock();
            (*job)(i);
            lock.lock();
            if (--running_ == 0 && next_ >= count_) done_.notify_one();
        }
    }
}

void convert_area(std::span<const std::uint8_t> bgra, std::uint32_t stride_pixels, I420Frame& frame, Area area,
                  std::uint64_t threads, ConvertWorkers* workers) {
    const std::vector<Band> bands = conversion_bands(area.rows, threads);
    auto convert = [&](std::size_t i) { convert_band(bgra, stride_pixels, frame, bands[i], area.columns); };
    if (workers) {
        workers->run(bands.size(), convert);
        return;
    }
    for (std::size_t i = 0; i < bands.size(); ++i) convert(i);
}

MarkerPlace parse_marker_place(std::string_view text) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return {};
    auto number = [](std::string_view s) -> std::optional<std::uint32_t> {
        if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        std::uint32_t v = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
        return v;
    };
    auto x = number(text.substr(0, comma)), y = number(text.substr(comma + 1));
    if (!x || !y) return {};
    return {*x, *y};
}

std::optional<Marker> read_marker(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                                  MarkerPlace place) {
    const std::uint64_t right = std::uint64_t(place.x) + 24 * 19 + 12, bottom = std::uint64_t(place.y) + 36;
    if (right >= width || bottom >= height || bgra.size() < std::uint64_t(width) * height * 4) return std::nullopt;
    std::uint64_t bits = 0;
    for (std::uint64_t i = 0; i < 40; ++i) {
        const std::uint64_t x = place.x + 24 * (i % 20) + 12, y = place.y + (i < 20 ? 12 : 36);
        if (bgra[(y * width + x) * 4 + 2] >= 129) bits |= std::uint64_t{1} << i;
    }
    return Marker{static_cast<std::uint32_t>(bits & 0xFFFFFF), static_cast<std::uint32_t>(bits >> 24)};
}

std::shared_ptr<const Screenshot> take_screenshot(Capture& capture, Hub& hub, Clock::time_point now) {
    auto shot = std::make_shared<Screenshot>();
    shot->width = capture.even_width();
    shot->height = capture.even_height();
    const std::size_t row = shot->width * 4, stride = std::size_t(capture.width) * 4;
    shot->pixels.resize(row * shot->height);
    auto damage = capture.desktop->take_damage();
    if (damage.display_changed) capture.stopped = true;
    capture.desktop->read_pixels(capture.even_height(), [&](std::span<const std::uint8_t> pixels) {
        for (std::size_t y = 0; y < shot->height; ++y)
            std::copy_n(pixels.begin() + y * stride, row, shot->pixels.begin() + y * row);
    });
    mark_damage_blocks(capture.damage, std::move(damage.rects), now);
    if (!capture.damage.dirty.empty()) {
        mark_damage(hub.change_tracker, capture.damage.dirty);
        capture.damage.dirty.clear();
    }
    shot->seq = hub.change_tracker.seq();
    return shot;
}

}  // namespace pylk
