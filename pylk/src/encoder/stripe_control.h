// The decisions a stripe encoder takes around each picture, kept apart from libx264
// so that they can be checked on their own: when to reconfigure the rate control,
// how far to lower the CRF for cheap content, and when to fan out to more threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace pylk {

// VBV buffer for a steady maximum rate: 1.25 frame periods at that rate, in kbit,
// at least 1.
std::uint32_t steady_vbv_buffer(std::uint32_t max_kbps, std::uint32_t framerate);

// What to pass to x264_encoder_reconfig.
struct RateChange {
    float crf = 0;
    // The VBV maximum rate and buffer (kbit/s, kbit); nothing leaves the VBV as it is.
    std::optional<std::uint32_t> vbv_max_kbps;
    std::optional<std::uint32_t> vbv_buffer_kbit;
    bool operator==(const RateChange&) const = default;
};

// What the encoder was last reconfigured with.
struct RateMemory {
    std::uint32_t last_kbps = 0;  // 0: none, the next picture reconfigures
    float last_crf = -1.0f;       // -1: none
};

// The reconfiguration a picture needs, if any. An IDR picture always gets a wide VBV
// (4 × the allowance, at least 16 Mbit/s) so that it is not starved, and forces the
// next picture to reconfigure back. Other pictures reconfigure only when the CRF
// changed or the allowance moved by more than 4 %, because every reconfiguration
// costs the encoder a little and the target bitrate jitters constantly.
std::optional<RateChange> plan_rate_change(RateMemory& memory, bool keyframe, float crf, std::uint32_t kbps,
                                           std::uint32_t framerate);

// Lowers the CRF of plain pictures (neither keyframe nor paint-over) when the content
// is cheap: if x264 keeps choosing a QP below what the CRF asks for, text and flat UI
// would come out softer than they need to for their few bits.
class QualityOffset {
public:
    // The CRF to encode with: `crf` less the offset for plain pictures, never below 0.
    float crf_for(bool plain, float crf);

    struct Outcome {
        bool plain = false;
        float used_crf = 0;      // what crf_for returned
        float base_crf = 0;      // the job's CRF
        std::optional<int> qp;   // the picture's QP, when x264 reported one
        double crf_avg = 0;      // x264's average effective CRF of the picture
        bool keyframe = false;   // the output picture is a keyframe
        std::uint64_t bits = 0;  // output size in bits
        std::uint64_t changed_mbs = 0;
        std::uint64_t total_mbs = 0;
    };
    // Learns from an encoded picture (not called when encoding failed).
    void feedback(const Outcome& outcome);

    void reset() { *this = QualityOffset(); }

    float crf_offset() const { return crf_offset_; }
    float qp_gap() const { return qp_gap_; }
    float cost_log2() const { return cost_log2_; }

private:
    float crf_offset_ = 0;
    float qp_gap_ = 0;
    float cost_log2_ = 0;
};

// Runs an encoder on one thread while that is fast enough and switches it to
// `max_threads` sliced threads under sustained heavy motion; back to one thread once
// a one-thread encode is predicted to take less than half a frame period for 2 s.
// The prediction is a decayed linear fit of one-thread encode time against the
// number of changed macroblocks, learnt while running on one thread.
class AdaptiveThreads {
public:
    using Clock = std::chrono::steady_clock;

    AdaptiveThreads(std::uint32_t max_threads, std::uint32_t framerate);

    bool enabled() const { return max_threads_ > 1; }

    // After each picture (also a failed one): the thread count to switch to, if any.
    std::optional<std::uint32_t> observe(double encode_ms, double changed_mbs, Clock::time_point now);

    // The encoder now runs on `threads` threads.
    void switched(std::uint32_t threads);

    std::uint32_t threads() const { return cur_threads_; }
    double ewma_ms() const { return ewma_ms_; }
    double predicted_ms() const { return pred_ewma_ms_; }

private:
    std::uint32_t max_threads_;
    double period_ms_;
    std::uint32_t cur_threads_ = 1;
    double ewma_ms_ = 0;
    double n_ = 0, sx_ = 0, sy_ = 0, sxx_ = 0, sxy_ = 0;
    double pred_ewma_ms_ = 0;
    std::uint32_t up_count_ = 0;
    std::optional<Clock::time_point> low_since_;
};

}  // namespace pylk
