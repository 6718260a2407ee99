#include "encoder/stripe_control.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pylk {
namespace {

constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t clamp_u32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, u32_max)); }

}  // namespace

std::uint32_t steady_vbv_buffer(std::uint32_t max_kbps, std::uint32_t framerate) {
    std::uint64_t num = 5ull * max_kbps;
    std::uint64_t den = 4ull * std::max<std::uint32_t>(framerate, 1);
    return std::max<std::uint32_t>(clamp_u32((num + den - 1) / den), 1);
}

std::optional<RateChange> plan_rate_change(RateMemory& memory, bool keyframe, float crf, std::uint32_t kbps,
                                           std::uint32_t framerate) {
    if (keyframe) {
        std::uint32_t four = kbps > 1073741823u ? u32_max : 4 * kbps;
        std::uint32_t max_rate = std::max<std::uint32_t>(four, 16000);
        std::uint64_t buffer = (max_rate / std::max<std::uint32_t>(framerate, 1)) * 8ull;
        memory.last_kbps = 0;
        return RateChange{crf, max_rate, std::max<std::uint32_t>(clamp_u32(buffer), 1)};
    }
    bool needed = memory.last_kbps == 0 || crf != memory.last_crf ||
                  std::abs(static_cast<double>(kbps) - memory.last_kbps) > 0.04 * memory.last_kbps;
    if (!needed) return std::nullopt;
    RateChange change{crf, std::nullopt, std::nullopt};
    if (kbps != 0) {
        change.vbv_max_kbps = kbps;
        change.vbv_buffer_kbit = steady_vbv_buffer(kbps, framerate);
    }
    memory.last_crf = crf;
    memory.last_kbps = kbps;
    return change;
}

float QualityOffset::crf_for(bool plain, float crf) {
    if (!plain) return crf;
    // Below about 40 bits per changed macroblock the content is cheap enough to sharpen.
    float wanted = cost_log2_ < static_cast<float>(std::log2(40.0)) ? std::clamp(qp_gap_, 0.0f, 12.0f) : 0.0f;
    // Whole steps only: small wobbles of the estimate must not reconfigure every picture.
    if (std::abs(wanted - crf_offset_) >= 1.0f) crf_offset_ = std::round(wanted);
    return std::max(crf - crf_offset_, 0.0f);
}

void QualityOffset::feedback(const Outcome& o) {
    if (o.keyframe || !o.qp) return;
    float qp = static_cast<float>(*o.qp);
    // The QP x264 picked lies within half a step of both the CRF asked for and the
    // effective CRF it reports; their overlap bounds the gap between QP and CRF.
    float hi = qp + 0.5f - o.used_crf;
    float lo = qp - 0.5f - static_cast<float>(o.crf_avg);
    if (hi - lo < 1.25f) qp_gap_ = (hi + lo) / 2;
    else qp_gap_ = std::min(hi, std::max(lo, qp_gap_));
    if (o.plain && o.changed_mbs * 16 >= o.total_mbs) {
        double per_mb = static_cast<double>(std::max<std::uint64_t>(o.bits, 1)) /
                        static_cast<double>(std::max<std::uint64_t>(o.changed_mbs, 1));
        // log2 of the bits per changed macroblock at the base CRF (6 QP steps double the bits).
        double cost = std::log2(per_mb) + (qp - o.base_crf) / 6.0;
        cost_log2_ = static_cast<float>(0.7 * cost_log2_ + 0.3 * cost);
    }
}

AdaptiveThreads::AdaptiveThreads(std::uint32_t max_threads, std::uint32_t framerate)
    : max_threads_(max_threads), period_ms_(1000.0 / std::max<std::uint32_t>(framerate, 1)) {}

std::optional<std::uint32_t> AdaptiveThreads::observe(double ms, double x, Clock::time_point now) {
    if (!enabled()) return std::nullopt;
    ewma_ms_ = 0.2 * ms + 0.8 * ewma_ms_;
    if (cur_threads_ == 1) {
        constexpr double decay = 0.995;
        n_ = 1 + decay * n_;
        sx_ = x + decay * sx_;
        sy_ = ms + decay * sy_;
        sxx_ = x * x + decay * sxx_;
        sxy_ = ms * x + decay * sxy_;
        up_count_ = ewma_ms_ > 0.65 * period_ms_ ? up_count_ + 1 : 0;
        if (up_count_ > 19) {
            pred_ewma_ms_ = ewma_ms_;
            return max_threads_;
        }
        return std::nullopt;
    }
    double estimate = ms;
    if (n_ >= 30) {
        double d = sxx_ * n_ - sx_ * sx_;
        if (n_ * n_ * std::numeric_limits<double>::epsilon() >= d) {
            estimate = sy_ / n_;
        } else {
            double b = (sxy_ * n_ - sx_ * sy_) / d;
            estimate = b * x + (sy_ - sx_ * b) / n_;
        }
    }
    pred_ewma_ms_ = 0.2 * estimate + 0.8 * pred_ewma_ms_;
    if (pred_ewma_ms_ < 0.5 * period_ms_) {
        if (!low_since_) low_since_ = now;
        if (now - *low_since_ >= std::chrono::seconds(2)) return 1u;
    } else {
        low_since_.reset();
    }
    return std::nullopt;
}

void AdaptiveThreads::switched(std::uint32_t threads) {
    cur_threads_ = threads;
    up_count_ = 0;
    low_since_.reset();
}

}  // namespace pylk
