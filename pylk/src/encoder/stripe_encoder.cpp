#include "encoder/stripe_encoder.h"

#include "common/log.h"
#include "common/text.h"
#include "platform/system.h"
#include "platform/thread.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace pylk {
namespace {

using Clock = std::chrono::steady_clock;

// Set to any valid text: the variable counts as on.
bool env_flag(const char* name) {
    auto value = platform::environment_variable(name);
    return value && common::is_valid_utf8(*value);
}

int to_int(std::uint64_t v) { return static_cast<int>(std::min<std::uint64_t>(v, INT_MAX)); }

int x264_log_level() {
    auto value = platform::environment_variable("PYLK_X264_INFO");
    if (!value || !common::is_valid_utf8(*value)) return X264_LOG_WARNING;
    return *value == "debug" ? X264_LOG_DEBUG : X264_LOG_INFO;
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

Encoder::Encoder(Encoder&& other) noexcept
    : param(other.param),
      picture(other.picture),
      handle(std::exchange(other.handle, nullptr)),
      last_pts(other.last_pts),
      width(other.width),
      height(other.height) {}

Encoder& Encoder::operator=(Encoder&& other) noexcept {
    if (this != &other) {
        if (handle) x264_encoder_close(handle);
        param = other.param;
        picture = other.picture;
        handle = std::exchange(other.handle, nullptr);
        last_pts = other.last_pts;
        width = other.width;
        height = other.height;
    }
    return *this;
}

Encoder::~Encoder() {
    if (handle) x264_encoder_close(handle);
}

common::Result<Encoder> open_encoder(const EncoderConfig& config) {
    Encoder e;
    x264_param_t& p = e.param;
    std::memset(&p, 0, sizeof p);
    if (x264_param_default_preset(&p, config.preset.c_str(), "zerolatency") < 0)
        return common::make_error("bad x264 preset " + config.preset);

    p.i_width = to_int(config.width);
    p.i_height = to_int(config.height);
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = config.framerate;
    p.i_fps_den = 1;
    p.i_timebase_num = 1;  // timestamps in milliseconds
    p.i_timebase_den = 1000;
    p.b_vfr_input = 0;
    p.i_threads = to_int(config.threads);
    p.b_sliced_threads = config.threads >= 2 ? 1 : 0;  // no frame delay with several threads
    p.i_slice_count = to_int(config.threads);
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;  // keyframes only when a viewer needs one
    p.i_keyint_min = 1;
    p.i_scenecut_threshold = 0;
    p.b_intra_refresh = 0;
    p.i_bframe = 0;
    p.b_annexb = 1;
    p.b_aud = 0;
    p.b_repeat_headers = 1;  // a viewer can start at any IDR picture
    p.i_log_level = x264_log_level();
    p.rc.i_rc_method = X264_RC_CRF;
    p.rc.f_rf_constant = config.crf;
    p.rc.i_lookahead = 0;
    p.analyse.i_me_method = X264_ME_UMH;
    p.analyse.i_me_range = 64;
    p.analyse.b_mb_info = env_flag("PYLK_NO_MBINFO") ? 0 : 1;
    p.i_sync_lookahead = 0;
    p.rc.b_mb_tree = 0;
    if (config.max_kbps != 0) {
        p.rc.i_vbv_max_bitrate = to_int(config.max_kbps);
        p.rc.i_vbv_buffer_size = to_int(steady_vbv_buffer(config.max_kbps, config.framerate));
    }
    // The reconstruction is compared with the source after keyframes and paint-overs;
    // without this x264 may leave parts of it undone.
    p.b_full_recon = 1;
    p.vui.b_fullrange = 0;
    p.vui.i_colorprim = 1;  // BT.709
    p.vui.i_transfer = 13;  // IEC 61966-2-1 (sRGB)
    p.vui.i_colmatrix = 6;  // SMPTE 170M

    x264_param_apply_profile(&p, "high");
    e.handle = x264_encoder_open(&p);
    if (!e.handle) return common::make_error("x264_encoder_open failed");
    x264_picture_init(&e.picture);
    e.picture.img.i_csp = X264_CSP_I420;
    e.picture.img.i_plane = 3;
    e.width = config.width;
    e.height = config.height;
    return e;
}

StripeWorker::StripeWorker(StripeEncoder encoder, std::uint64_t index, bool debug_stripes)
    : stripe_(std::move(encoder)),
      index_(index),
      debug_stripes_(debug_stripes),
      threads_(stripe_.max_threads, stripe_.config.framerate) {}

void StripeWorker::reconfigure(const RateChange& change) {
    x264_param_t& p = stripe_.encoder.param;
    p.rc.f_rf_constant = change.crf;
    if (change.vbv_max_kbps) p.rc.i_vbv_max_bitrate = to_int(*change.vbv_max_kbps);
    if (change.vbv_buffer_kbit) p.rc.i_vbv_buffer_size = to_int(*change.vbv_buffer_kbit);
    x264_encoder_reconfig(stripe_.encoder.handle, &p);
}

EncodedStripe StripeWorker::encode(const StripeJob& job) {
    static const auto video_log = common::log::get("pylk::video");
    EncodedStripe answer{index_, false, std::nullopt, {}};
    Encoder& enc = stripe_.encoder;

    const bool plain = !job.keyframe && !job.paintover;
    const float crf = quality_.crf_for(plain, job.crf);
    if (auto change = plan_rate_change(stripe_.rate, job.keyframe, crf, job.kbps, stripe_.config.framerate))
        reconfigure(*change);

    // The frame must hold this stripe's rows; a wrong one is refused, never read past.
    const I420Frame* frame = job.frame.get();
    const std::uint64_t width = enc.width;
    const std::uint64_t chroma_width = (width + 1) / 2;
    const std::uint64_t bottom = stripe_.top + stripe_.height;
    if (!frame || frame->width != width || frame->y.size() < width * bottom ||
        frame->u.size() < chroma_width * ceil_div(bottom, 2) || frame->v.size() < chroma_width * ceil_div(bottom, 2)) {
        video_log->error("stripe {}: the frame does not hold rows {}..{} at width {}", index_, stripe_.top, bottom,
                         width);
        return answer;
    }

    x264_picture_t pic = enc.picture;
    auto* base = const_cast<std::uint8_t*>(frame->y.data());  // x264 only reads the input planes
    pic.img.plane[0] = base + width * stripe_.top;
    pic.img.plane[1] = const_cast<std::uint8_t*>(frame->u.data()) + chroma_width * (stripe_.top / 2);
    pic.img.plane[2] = const_cast<std::uint8_t*>(frame->v.data()) + chroma_width * (stripe_.top / 2);
    pic.img.i_stride[0] = to_int(width);
    pic.img.i_stride[1] = to_int(chroma_width);
    pic.img.i_stride[2] = to_int(chroma_width);
    pic.i_type = job.keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    pic.i_qpplus1 = 0;
    const auto pts_in = static_cast<std::int64_t>(std::min<std::uint64_t>(job.pts_ms, INT64_MAX - 1));
    pic.i_pts = std::max(pts_in, enc.last_pts + 1);  // strictly rising, also for equal capture times
    enc.last_pts = pic.i_pts;

    // Unchanged macroblocks are marked constant so that x264 can skip them cheaply.
    // The hints must match x264's own macroblock grid; otherwise none are given.
    const std::uint64_t mb_rows = ceil_div(stripe_.height, 16);
    const std::uint64_t total_mbs = ceil_div(width, 16) * mb_rows;
    std::uint64_t changed_mbs = total_mbs;
    std::vector<std::uint8_t> hints;
    if (job.damage) {
        const std::uint64_t first = (stripe_.top / 16) * job.mb_cols;
        const std::uint64_t count = job.mb_cols * mb_rows;
        if (job.mb_cols == ceil_div(width, 16) && job.damage->size() >= first + count) {
            hints.resize(count);
            changed_mbs = 0;
            for (std::uint64_t k = 0; k < count; ++k) {
                bool unchanged = (*job.damage)[first + k] == 0;
                hints[k] = unchanged ? X264_MBINFO_CONSTANT : 0;
                if (!unchanged) ++changed_mbs;
            }
            pic.prop.mb_info = hints.data();
            pic.prop.mb_info_free = nullptr;
        } else {
            video_log->warn("stripe {}: damage map does not match the picture; encoding every macroblock", index_);
        }
    }

    std::vector<std::uint8_t> out;
    out.reserve(64 * 1024);
    out.resize(video_header_size, 0);

    x264_nal_t* nals = nullptr;
    int nal_count = 0;
    x264_picture_t pic_out;
    x264_picture_init(&pic_out);
    const auto encode_start = Clock::now();
    const int size = x264_encoder_encode(enc.handle, &nals, &nal_count, &pic, &pic_out);
    const bool failed = size < 0;
    if (failed) {
        video_log->error("x264_encoder_encode failed");
    } else if (size > 0 && nal_count > 0) {
        // x264 writes a picture's NAL units back to back.
        out.insert(out.end(), nals[0].p_payload, nals[0].p_payload + size);
    }
    const std::optional<int> qp = pic_out.i_qpplus1 > 0 ? std::optional<int>(pic_out.i_qpplus1 - 1) : std::nullopt;

    if (env_flag("PYLK_DEBUG_MARKER")) {
        static const auto encoder_log = common::log::get("pylk::encoder");
        if (encoder_log->should_log(spdlog::level::info))
            encoder_log->info("x264 out {} bytes, delayed {}, pts in {} out {}", size,
                              x264_encoder_delayed_frames(enc.handle), pic.i_pts, pic_out.i_pts);
    }
    const double encode_ms = std::chrono::duration<double, std::milli>(Clock::now() - encode_start).count();
    if (debug_stripes_) {
        video_log->info("stripe y{} encode {} us wall, thread cpu total {} us, {} bytes", stripe_.top,
                        static_cast<std::int64_t>(encode_ms * 1000.0), platform::current_thread_cpu_time().count(),
                        out.size());
    }

    adapt_threads(encode_ms, changed_mbs);

    if (!failed) {
        quality_.feedback({plain, crf, job.crf, qp, pic_out.prop.f_crf_avg, pic_out.b_keyframe != 0,
                           static_cast<std::uint64_t>(size) * 8, changed_mbs, total_mbs});
        answer.keyframe = pic_out.b_keyframe != 0;
        if (out.size() > video_header_size) {
            answer.output = std::move(out);
            // Held back by the bitrate cap, a picture that should make the screen exact
            // leaves coarse blocks that the paint-over must not count as done.
            const bool exact_wanted = job.keyframe || job.paintover;
            if (exact_wanted && qp && static_cast<double>(pic_out.prop.f_crf_avg) > crf + 1.0)
                answer.unfinished = unfinished_blocks(pic, pic_out, job.mb_cols);
        }
    }
    return answer;
}

std::vector<std::uint8_t> StripeWorker::unfinished_blocks(const x264_picture_t& in, const x264_picture_t& out,
                                                          std::uint64_t mb_cols) const {
    const std::uint64_t width = stripe_.encoder.width;
    const std::uint64_t height = stripe_.height;
    if (mb_cols != ceil_div(width, 16) || !out.img.plane[0] || out.img.i_stride[0] < static_cast<int>(width)) return {};
    const std::uint64_t mb_rows = ceil_div(height, 16);
    std::vector<std::uint8_t> map(mb_cols * mb_rows, 0);
    bool any = false;
    const auto in_stride = static_cast<std::uint64_t>(in.img.i_stride[0]);
    const auto out_stride = static_cast<std::uint64_t>(out.img.i_stride[0]);
    for (std::uint64_t my = 0; my < mb_rows; ++my) {
        for (std::uint64_t mx = 0; mx < mb_cols; ++mx) {
            std::uint64_t sum = 0;
            std::uint64_t count = 0;
            for (std::uint64_t y = my * 16; y < std::min(my * 16 + 16, height); ++y) {
                const std::uint8_t* a = in.img.plane[0] + y * in_stride;
                const std::uint8_t* b = out.img.plane[0] + y * out_stride;
                for (std::uint64_t x = mx * 16; x < std::min(mx * 16 + 16, width); ++x, ++count)
                    sum += static_cast<std::uint64_t>(std::abs(int{a[x]} - int{b[x]}));
            }
            // More than 4 levels on average: visibly coarse, and clear of the rounding
            // that even a fine quantiser leaves.
            if (count && sum > 4 * count) {
                map[my * mb_cols + mx] = 1;
                any = true;
            }
        }
    }
    if (!any) map.clear();
    return map;
}

void StripeWorker::adapt_threads(double encode_ms, std::uint64_t changed_mbs) {
    auto wanted = threads_.observe(encode_ms, static_cast<double>(changed_mbs), Clock::now());
    if (!wanted) return;
    static const auto log = common::log::get("pylk::video");
    EncoderConfig config = stripe_.config;
    config.threads = *wanted;
    auto opened = open_encoder(config);
    if (!opened) {
        log->error("encoder reopen failed: {}", opened.error());
        return;
    }
    log->info("stripe {}: encoder now {} thread(s) (encode {:.1} ms)", index_, *wanted, threads_.ewma_ms());
    stripe_.encoder = std::move(opened.value());
    stripe_.rate.last_kbps = 0;
    threads_.switched(*wanted);
    quality_.reset();
}

void run_stripe_encoder(common::Receiver<StripeJob> jobs, common::Sender<StripeResult> results, StripeEncoder encoder,
                        std::uint64_t index, bool debug_stripes) {
    StripeWorker worker(std::move(encoder), index, debug_stripes);
    while (auto job = jobs.recv()) {
        EncodedStripe answer = worker.encode(*job);
        // Let go of the frame before answering: the encode thread hands the frame back
        // to the frame loop as soon as the last stripe has answered.
        job.reset();
        if (!results.send(StripeResult{std::move(answer), false})) return;
    }
}

}  // namespace pylk
