// One horizontal stripe of the stream, encoded by its own libx264 encoder on its own
// thread "enc-{index}". The encode thread hands each stripe a StripeJob per frame and
// collects the EncodedStripes from all stripes on one shared result channel.
#pragma once

#include "common/channel.h"
#include "common/result.h"
#include "encoder/i420_frame.h"
#include "encoder/stripe_control.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <stdint.h>  // x264.h needs the C names first
#include <x264.h>

namespace pylk {

// Which 16×16 macroblocks of the picture changed (1) or may be skipped (0), row by
// row, ceil(width / 16) bytes per row. Shared read-only by every stripe of a frame.
using DamageMap = std::shared_ptr<const std::vector<std::uint8_t>>;

// Bytes kept free in front of every stripe's output for the video message header,
// so that the header is written in place and the H.264 bytes are never copied.
inline constexpr std::size_t video_header_size = 16;

struct EncoderConfig {
    std::string preset = "ultrafast";
    std::uint32_t width = 0;
    std::uint32_t height = 0;  // the stripe's rows
    std::uint32_t framerate = 60;
    std::uint32_t threads = 1;
    float crf = 24;
    std::uint32_t max_kbps = 0;  // VBV maximum at opening; 0 = no VBV
};

// An open libx264 encoder. Owns its handle; closes it when destroyed.
class Encoder {
public:
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    Encoder(Encoder&& other) noexcept;
    Encoder& operator=(Encoder&& other) noexcept;
    ~Encoder();

    x264_param_t param{};  // later reconfigurations change this copy
    x264_picture_t picture{};
    x264_t* handle = nullptr;
    std::int64_t last_pts = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

private:
    friend common::Result<Encoder> open_encoder(const EncoderConfig& config);
    Encoder() = default;
};

// Opens an encoder for low latency: the preset with the tune "zerolatency", High
// profile, no B-frames and no lookahead, keyframes only on request, SPS and PPS in
// front of every IDR picture, CRF with an optional VBV cap. Errors: "bad x264 preset
// {}", "x264_encoder_open failed".
common::Result<Encoder> open_encoder(const EncoderConfig& config);

struct StripeEncoder {
    EncoderConfig config;
    std::uint64_t top = 0;     // first row (a multiple of 16)
    std::uint64_t height = 0;  // rows
    Encoder encoder;
    std::uint32_t max_threads = 1;  // for adaptive threads; 1 = off
    RateMemory rate;                // last_kbps and last_crf applied by reconfiguration
};

// The work for one stripe of one frame.
struct StripeJob {
    std::shared_ptr<const I420Frame> frame;  // the whole frame; only the stripe's rows are read
    std::uint64_t pts_ms = 0;
    DamageMap damage;  // none: every macroblock counts as changed
    std::uint64_t mb_cols = 0;
    float crf = 24;
    std::uint32_t kbps = 0;  // the stripe's bitrate allowance
    bool keyframe = false;
    bool paintover = false;
};

// The answer to one StripeJob. The output, when present, starts with
// video_header_size zero bytes followed by the picture's Annex-B NAL units; it is
// absent when encoding failed or produced nothing.
struct EncodedStripe {
    std::uint64_t stripe = 0;
    bool keyframe = false;
    std::optional<std::vector<std::uint8_t>> output;
    // Keyframes and paint-overs that the bitrate cap held above their quality: the
    // stripe's macroblocks (row by row, mb_cols a row) whose picture is still far from
    // the source (1); empty when every macroblock came out as asked.
    std::vector<std::uint8_t> unfinished;
};

// What a stripe thread sends on the shared result channel: an answer, or, as its last
// word however it ends, `ended`. The encode thread only ever sees `ended` while it
// still needs the stripe: the stripe is lost.
struct StripeResult {
    EncodedStripe encoded;  // encoded.stripe names the stripe in both cases
    bool ended = false;
};

// One stripe's encoder with the state it keeps between pictures. Not thread-safe:
// used by its stripe thread alone.
class StripeWorker {
public:
    StripeWorker(StripeEncoder encoder, std::uint64_t index, bool debug_stripes);

    EncodedStripe encode(const StripeJob& job);

    const StripeEncoder& stripe() const { return stripe_; }
    const QualityOffset& quality() const { return quality_; }
    const AdaptiveThreads& threads() const { return threads_; }

private:
    void reconfigure(const RateChange& change);
    std::vector<std::uint8_t> unfinished_blocks(const x264_picture_t& in, const x264_picture_t& out,
                                                std::uint64_t mb_cols) const;
    void adapt_threads(double encode_ms, std::uint64_t changed_mbs);

    StripeEncoder stripe_;
    std::uint64_t index_;
    bool debug_stripes_;
    QualityOffset quality_;
    AdaptiveThreads threads_;
};

// The body of thread "enc-{index}": encodes every job received and answers on the
// result channel, until either channel closes. Always sends StripeEnded on its way out.
void run_stripe_encoder(common::Receiver<StripeJob> jobs, common::Sender<StripeResult> results, StripeEncoder encoder,
                        std::uint64_t index, bool debug_stripes);

}  // namespace pylk
