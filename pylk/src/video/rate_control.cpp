#include "video/rate_control.h"

#include "common/log.h"
#include "common/numeric.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace pylk {
namespace {

using namespace std::chrono_literals;

constexpr double largest = std::numeric_limits<double>::max();
constexpr auto silence_limit = 4s;

struct ViewerLoad {
    double rtt_ms = 40;       // lowest round trip, 40 until measured
    std::int64_t age_ms = 0;  // age of the oldest frame in flight
    std::size_t frames = 0;   // frames in flight
};

double rtt_of(const Subscriber& viewer) {
    std::uint32_t rtt = viewer.min_rtt_ms.load(std::memory_order_relaxed);
    return rtt == 0 ? 40.0 : rtt;
}

// A viewer that has acknowledged nothing for 4 s since a frame was queued to it is
// not reading (or has gone without a word): waiting for it would hold every other
// viewer back, so it no longer counts until it acknowledges again. Its frames pile up
// until the limits of its queue end its session.
bool holds_stream(Subscriber& viewer, Clock::time_point now) {
    static const auto log = common::log::get("pylk::video");
    std::int64_t silent_ms = 0;
    {
        auto unacked = viewer.unacked.lock();
        if (!unacked->holding) return false;
        if (!unacked->since || now - *unacked->since <= silence_limit) return true;
        unacked->holding = false;
        silent_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *unacked->since).count();
    }
    log->warn("client {} is not acknowledging ({} ms); no longer holding the stream", viewer.id, silent_ms);
    return false;
}

ViewerLoad in_flight_of(Subscriber& viewer, Clock::time_point now) {
    ViewerLoad load;
    load.rtt_ms = rtt_of(viewer);
    auto in_flight = viewer.in_flight.lock();
    load.frames = in_flight->size();
    if (!in_flight->empty())
        load.age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - in_flight->front().sent).count();
    return load;
}

}  // namespace

void RateControl::reset(const VideoConfig& config, Hub& hub, Clock::time_point now) {
    target_ = std::min<double>(config.max_kbps, 8000);
    ceiling_ = config.max_kbps;
    floor_ = config.min_kbps;
    slow_start_ = true;
    last_tick_ = last_cut_ = last_raise_ = last_congestion_ = now - 10s;
    congestion_kbps_ = largest;
    publish(hub);
}

void RateControl::publish(Hub& hub) const {
    hub.target_kbps.store(common::saturate<std::uint32_t>(target_), std::memory_order_relaxed);
}

void RateControl::tick(Viewers viewers, Hub& hub, Clock::time_point now) {
    static const auto log = common::log::get("pylk::video");
    if (now - last_tick_ < 100ms) return;
    last_tick_ = now;

    double lowest_congested = largest;
    double best_delivered = 0;
    bool all_clear = true;
    bool congested = false;
    for (const auto& viewer : viewers) {
        if (!viewer->synced.load(std::memory_order_relaxed)) continue;  // waits for a keyframe; says nothing yet
        if (!holds_stream(*viewer, now)) continue;
        ViewerLoad load = in_flight_of(*viewer, now);
        double q = viewer->delay.lock()->queue_ms;
        double delivered = viewer->rate.lock()->rate_bps / 1000.0;
        if (q > 30 || static_cast<double>(load.age_ms) > load.rtt_ms + 80) {
            congested = true;
            if (delivered > 0) lowest_congested = std::min(lowest_congested, delivered);
        }
        best_delivered = std::max(best_delivered, delivered);
        if (q > 15) all_clear = false;
    }

    const Clock::time_point t = now;
    if (congested) {
        if (t - last_cut_ >= 300ms) {
            double next = target_ * 0.85;
            // Only a rate close to the target says where the link's limit lies; a viewer
            // that delivers far less is stalled for other reasons.
            if (lowest_congested < largest && lowest_congested >= target_ * 0.5) {
                congestion_kbps_ = lowest_congested;
                last_congestion_ = t;
                next = std::min(next, lowest_congested * 0.85);
            }
            target_ = std::max(next, floor_);
            last_cut_ = t;
            slow_start_ = false;
            log->debug("rate: congested, target {:.0f} kbps (delivered {:.0f})", target_, lowest_congested);
        }
    } else if (all_clear && slow_start_ && t - last_raise_ >= 250ms) {
        if (best_delivered >= target_ * 0.5) {
            target_ = std::min(target_ * 1.5, ceiling_);
            last_raise_ = t;
            log->debug("rate: slow start, target {:.0f} kbps (delivered {:.0f})", target_, best_delivered);
        }
    } else if (all_clear && t - last_cut_ >= 1s && best_delivered >= target_ * 0.5) {
        if (t - last_congestion_ >= 15s) congestion_kbps_ = largest;
        if (target_ < congestion_kbps_ * 0.9) {
            if (t - last_raise_ >= 200ms) {
                target_ = std::min(ceiling_, std::min(target_ * 1.06 + 100, congestion_kbps_ * 0.9));
                last_raise_ = t;
            }
        } else if (t - last_raise_ >= 1s) {
            target_ = std::min(target_ * 1.02, ceiling_);
            last_raise_ = t;
        }
    }
    publish(hub);
}

std::uint32_t in_flight_limit(double rtt_ms, double period_ms) {
    double frames = std::ceil((rtt_ms + 40) / period_ms) + 2;
    return static_cast<std::uint32_t>(std::clamp(frames, 3.0, 40.0));
}

Flow flow_check(Viewers viewers, double period_ms, Clock::time_point now) {
    static const auto log = common::log::get("pylk::video");
    for (const auto& viewer : viewers) {
        if (!holds_stream(*viewer, now)) continue;
        ViewerLoad load = in_flight_of(*viewer, now);
        if (load.frames == 0) continue;
        if (load.age_ms > 4000) {
            log->warn("client {} stalled ({} frames, {} ms); resyncing", viewer->id, load.frames, load.age_ms);
            viewer->in_flight.lock()->clear();
            viewer->want_keyframe = true;
            viewer->synced = false;
            continue;
        }
        if (static_cast<double>(load.age_ms) > load.rtt_ms + 120 ||
            load.frames >= in_flight_limit(load.rtt_ms, period_ms))
            return Flow::blocked;
    }
    return Flow::clear;
}

}  // namespace pylk
