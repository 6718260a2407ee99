#include "encoder/stripe_encoder.h"

#include "support/env.h"
#include "support/h264_decoder.h"
#include "support/synthetic_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using pylk::EncodedStripe;
using pylk::EncoderConfig;
using pylk::I420Frame;
using pylk::StripeEncoder;
using pylk::StripeJob;
using pylk::StripeWorker;
using test_support::Pattern;
using test_support::synthetic_frame;

namespace {

constexpr std::uint32_t W = 320;
constexpr std::uint32_t H = 192;

StripeWorker make_worker(std::uint64_t top, std::uint64_t height, float crf = 24, std::uint32_t max_kbps = 30000,
                         std::uint32_t threads = 1) {
    EncoderConfig config{"ultrafast", W, static_cast<std::uint32_t>(height), 60, threads, crf, max_kbps};
    auto encoder = pylk::open_encoder(config);
    EXPECT_TRUE(encoder) << encoder.error();
    return StripeWorker(StripeEncoder{config, top, height, std::move(encoder.value()), 1, {}}, 0, false);
}

StripeJob job_for(const I420Frame& frame, std::uint64_t pts, bool keyframe, float crf = 24, std::uint32_t kbps = 10000,
                  bool paintover = false) {
    return StripeJob{std::make_shared<const I420Frame>(frame),
                     pts,
                     nullptr,
                     (frame.width + 15) / 16,
                     crf,
                     kbps,
                     keyframe,
                     paintover};
}

std::span<const std::uint8_t> payload(const EncodedStripe& e) {
    return std::span<const std::uint8_t>(*e.output).subspan(pylk::video_header_size);
}

struct Quality {
    double y = 0, u = 0, v = 0;
};

// Decodes the stripe's output and compares it with the stripe's rows of the source.
Quality decode_and_compare(test_support::H264Decoder& decoder, const EncodedStripe& e, const I420Frame& source,
                           std::uint64_t top, std::uint64_t height) {
    std::string error;
    auto pictures = decoder.decode(payload(e), &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(pictures.size(), 1u);
    if (pictures.size() != 1) return {};
    const auto& p = pictures[0];
    EXPECT_EQ(p.width, static_cast<int>(source.width));
    EXPECT_EQ(p.height, static_cast<int>(height));
    const std::uint64_t cw = source.chroma_width();
    Quality q;
    q.y =
        test_support::psnr(p.y.data(), p.width, source.y.data() + top * source.width, source.width, p.width, p.height);
    q.u = test_support::psnr(p.u.data(), cw, source.u.data() + (top / 2) * cw, cw, cw, (height + 1) / 2);
    q.v = test_support::psnr(p.v.data(), cw, source.v.data() + (top / 2) * cw, cw, cw, (height + 1) / 2);
    return q;
}

}  // namespace

TEST(OpenEncoder, RefusesAnUnknownPreset) {
    auto e = pylk::open_encoder(EncoderConfig{"nope", W, H, 60, 1, 24, 0});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "bad x264 preset nope");
}

TEST(OpenEncoder, SetsTheStreamUpForLowLatency) {
    auto e = pylk::open_encoder(EncoderConfig{"ultrafast", W, H, 60, 2, 24, 6666});
    ASSERT_TRUE(e) << e.error();
    const x264_param_t& p = e->param;
    EXPECT_EQ(p.i_bframe, 0);
    EXPECT_EQ(p.rc.i_lookahead, 0);
    EXPECT_EQ(p.i_keyint_max, X264_KEYINT_MAX_INFINITE);
    EXPECT_EQ(p.b_repeat_headers, 1);
    EXPECT_EQ(p.b_sliced_threads, 1);
    EXPECT_EQ(p.i_slice_count, 2);
    EXPECT_EQ(p.rc.i_rc_method, X264_RC_CRF);
    EXPECT_EQ(p.rc.i_vbv_max_bitrate, 6666);
    EXPECT_EQ(p.rc.i_vbv_buffer_size, 139);
    EXPECT_EQ(p.vui.i_colorprim, 1);
    EXPECT_EQ(p.vui.i_transfer, 13);
    EXPECT_EQ(p.vui.i_colmatrix, 6);
}

TEST(BlankFrame, IsBlackInLimitedRange) {
    I420Frame f = pylk::blank_frame(5, 3);
    EXPECT_EQ(f.width, 5u);
    EXPECT_EQ(f.height(), 3u);
    EXPECT_EQ(f.y, std::vector<std::uint8_t>(15, 16));
    EXPECT_EQ(f.u, std::vector<std::uint8_t>(6, 128));
    EXPECT_EQ(f.v, std::vector<std::uint8_t>(6, 128));
}

// Every pattern, as the whole picture and as a lower stripe, decodes close to its
// source: a keyframe, then deltas as the content moves.
TEST(StripeWorker, EncodesSyntheticContentThatARealDecoderReproduces) {
    // Scrolling text is the hardest: ultrafast at CRF 24 codes such a delta at a QP
    // near 38. A picture decoded from the wrong rows or a broken stream scores far lower.
    struct Case {
        Pattern pattern;
        std::uint64_t top, height;
        double min_psnr_y;
    };
    const Case cases[] = {
        {Pattern::gradient, 0, H, 38},    {Pattern::text, 0, H, 24},    {Pattern::moving_box, 0, H, 36},
        {Pattern::gradient, 64, 128, 38}, {Pattern::text, 128, 64, 24}, {Pattern::moving_box, 48, 144, 36},
        {Pattern::desktop, 0, H, 30},     {Pattern::text, 176, 16, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "pattern " << static_cast<int>(c.pattern) << " rows " << c.top << "+"
                                        << c.height);
        StripeWorker worker = make_worker(c.top, c.height);
        test_support::H264Decoder decoder;
        for (int t = 0; t < 6; ++t) {
            I420Frame frame = synthetic_frame(c.pattern, W, H, t);
            EncodedStripe e = worker.encode(job_for(frame, 16 * t, t == 0));
            ASSERT_TRUE(e.output);
            EXPECT_EQ(e.keyframe, t == 0);
            Quality q = decode_and_compare(decoder, e, frame, c.top, c.height);
            EXPECT_GE(q.y, t == 0 ? 40 : c.min_psnr_y) << "frame " << t;
            EXPECT_GE(q.u, 36) << "frame " << t;
            EXPECT_GE(q.v, 36) << "frame " << t;
        }
    }
}

namespace {
bool has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

pylk::DamageMap damage_map(std::vector<std::uint8_t> bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace

TEST(StripeWorker, MakesKeyframesOnlyOnRequestWithTheParameterSetsInFront) {
    StripeWorker worker = make_worker(0, H);
    std::vector<std::vector<std::uint8_t>> outputs;
    for (int t = 0; t < 8; ++t) {
        bool key = t == 0 || t == 6;
        EncodedStripe e = worker.encode(job_for(synthetic_frame(Pattern::moving_box, W, H, t), 16 * t, key));
        ASSERT_TRUE(e.output);
        EXPECT_EQ(e.keyframe, key) << t;
        auto types = test_support::nal_types(payload(e));
        EXPECT_EQ(has(types, 7) && has(types, 8) && has(types, 5), key) << t;
        EXPECT_EQ(has(types, 1), !key) << t;
        EXPECT_TRUE(std::equal(e.output->begin(), e.output->begin() + 16, std::vector<std::uint8_t>(16, 0).begin()));
        outputs.push_back(*e.output);
    }
    // A viewer that joins at the second keyframe decodes from there on its own.
    test_support::H264Decoder late;
    for (int t = 6; t < 8; ++t) {
        auto pictures = late.decode(std::span<const std::uint8_t>(outputs[t]).subspan(16));
        ASSERT_EQ(pictures.size(), 1u) << t;
        I420Frame src = synthetic_frame(Pattern::moving_box, W, H, t);
        EXPECT_GE(test_support::psnr(pictures[0].y.data(), W, src.y.data(), W, W, H), 36) << t;
    }
}

// A burst of paint-over pictures at the lower CRF refines a still picture step by step.
TEST(StripeWorker, PaintOverAtTheLowerCrfSharpensAStillPicture) {
    StripeWorker worker = make_worker(0, H);
    test_support::H264Decoder decoder;
    I420Frame page = synthetic_frame(Pattern::text, W, H, 0);
    EncodedStripe key = worker.encode(job_for(page, 0, true, 30));
    Quality before = decode_and_compare(decoder, key, page, 0, H);
    Quality after;
    for (int i = 1; i <= 3; ++i) {
        EncodedStripe paint = worker.encode(job_for(page, 16 * i, false, 16, 20000, true));
        ASSERT_TRUE(paint.output);
        EXPECT_FALSE(paint.keyframe);
        after = decode_and_compare(decoder, paint, page, 0, H);
    }
    EXPECT_GT(after.y, before.y + 3) << before.y << " -> " << after.y;
    EXPECT_EQ(worker.stripe().rate.last_crf, 16.0f);
    EXPECT_EQ(worker.stripe().encoder.param.rc.f_rf_constant, 16.0f);
}

// A paint-over held to a small allowance (the floor rate's share) cannot make a detailed page exact: it names the
// macroblocks it left coarse, and repeated paint-overs of only those finish the page.
// With room, it names none. Plain pictures never report.
TEST(StripeWorker, NamesTheBlocksThatAPaintOverHeldBackByTheCapLeftCoarse) {
    constexpr std::uint64_t mbs = (W / 16) * (H / 16);
    {
        StripeWorker worker = make_worker(0, H);
        I420Frame page = synthetic_frame(Pattern::text, W, H, 0);
        EXPECT_TRUE(worker.encode(job_for(page, 0, true, 24, 20000)).unfinished.empty());
        EXPECT_TRUE(worker.encode(job_for(page, 16, false, 16, 50000, true)).unfinished.empty());
    }
    StripeWorker worker = make_worker(0, H);
    test_support::H264Decoder decoder;
    I420Frame page = synthetic_frame(Pattern::text, W, H, 0);
    EncodedStripe key = worker.encode(job_for(page, 0, true, 40, 20000));
    decode_and_compare(decoder, key, page, 0, H);
    EncodedStripe first = worker.encode(job_for(page, 16, false, 16, 2000, true));
    ASSERT_TRUE(first.output);
    decode_and_compare(decoder, first, page, 0, H);
    ASSERT_EQ(first.unfinished.size(), mbs);
    EXPECT_GT(std::count(first.unfinished.begin(), first.unfinished.end(), 1), 0);
    // Later paint-overs redo only what is left, each within the same allowance.
    std::vector<std::uint8_t> left = first.unfinished;
    Quality last;
    int pictures = 0;
    for (; pictures < 50 && !left.empty(); ++pictures) {
        StripeJob j = job_for(page, 32 + 16 * pictures, false, 16, 2000, true);
        j.damage = std::make_shared<const std::vector<std::uint8_t>>(left);  // the rest is skipped
        EncodedStripe e = worker.encode(j);
        if (e.output) last = decode_and_compare(decoder, e, page, 0, H);
        left = e.unfinished;
    }
    EXPECT_TRUE(left.empty()) << "still coarse after " << pictures << " paint-overs";
    EXPECT_GT(last.y, 38.0);
    // A plain picture under the same cap says nothing.
    EXPECT_TRUE(
        worker.encode(job_for(synthetic_frame(Pattern::text, W, H, 9), 9000, false, 24, 100)).unfinished.empty());
}

// Paint-over pictures here, so that the CRF stays put (plain pictures may get an offset).
TEST(StripeWorker, ReconfiguresTheBitrateButNotForChangesWithinFourPercent) {
    StripeWorker worker = make_worker(0, H);
    const auto& rc = worker.stripe().encoder.param.rc;
    worker.encode(job_for(synthetic_frame(Pattern::text, W, H, 0), 0, true, 24, 1000));
    EXPECT_EQ(rc.i_vbv_max_bitrate, 16000);  // the IDR picture gets room
    EXPECT_EQ(rc.i_vbv_buffer_size, 2128);
    struct Step {
        std::uint32_t kbps;
        int vbv_after;
    };
    for (Step step : {Step{10000, 10000}, Step{10400, 10000}, Step{9600, 10000}, Step{10401, 10401}, Step{0, 10401}}) {
        worker.encode(job_for(synthetic_frame(Pattern::text, W, H, 0), 16, false, 24, step.kbps, true));
        EXPECT_EQ(rc.i_vbv_max_bitrate, step.vbv_after) << step.kbps;
    }
}

TEST(StripeWorker, ALowAllowanceCapsThePictureSize) {
    auto total = [](std::uint32_t kbps) {
        StripeWorker worker = make_worker(0, H);
        std::size_t bytes = 0;
        for (int t = 0; t < 12; ++t) {
            EncodedStripe e = worker.encode(job_for(synthetic_frame(Pattern::text, W, H, t), 16 * t, t == 0, 24, kbps));
            if (t > 0 && e.output) bytes += e.output->size() - 16;
        }
        return bytes;
    };
    std::size_t low = total(300), high = total(30000);
    // 300 kbit/s at 60 fps is 625 bytes a picture; the scrolling page wants far more.
    EXPECT_LT(low, high / 2) << low << " vs " << high;
    EXPECT_LT(low, 11u * 625 * 3);
}

TEST(StripeWorker, TimestampsRiseStrictly) {
    StripeWorker worker = make_worker(0, H);
    I420Frame f = synthetic_frame(Pattern::gradient, W, H, 0);
    worker.encode(job_for(f, 100, true));
    EXPECT_EQ(worker.stripe().encoder.last_pts, 100);
    worker.encode(job_for(f, 100, false));
    EXPECT_EQ(worker.stripe().encoder.last_pts, 101);
    worker.encode(job_for(f, 50, false));
    EXPECT_EQ(worker.stripe().encoder.last_pts, 102);
    worker.encode(job_for(f, 200, false));
    EXPECT_EQ(worker.stripe().encoder.last_pts, 200);
}

TEST(StripeWorker, LearnsTheQpGapOfCheapContent) {
    StripeWorker worker = make_worker(0, H);
    I420Frame f0 = synthetic_frame(Pattern::moving_box, W, H, 0);
    worker.encode(job_for(f0, 0, true));
    for (int t = 1; t < 10; ++t) {
        I420Frame f = synthetic_frame(Pattern::moving_box, W, H, t);
        auto job = job_for(f, 16 * t, false);
        job.damage =
            damage_map(test_support::changed_macroblocks(synthetic_frame(Pattern::moving_box, W, H, t - 1), f));
        worker.encode(job);
    }
    // x264 reports the picture's QP, so the gap between QP and CRF is learnt.
    EXPECT_NE(worker.quality().qp_gap(), 0.0f);
    EXPECT_NE(worker.quality().cost_log2(), 0.0f);
}

// The damage hints reach x264: macroblocks claimed unchanged are skipped, so a
// picture whose changes are hidden from the encoder decodes as the old one.
TEST(StripeWorker, DamageHintsLetTheEncoderSkipUnchangedMacroblocks) {
    auto run = [](bool hide_changes) {
        StripeWorker worker = make_worker(0, H);
        test_support::H264Decoder decoder;
        I420Frame before = synthetic_frame(Pattern::moving_box, W, H, 0);
        decode_and_compare(decoder, worker.encode(job_for(before, 0, true)), before, 0, H);
        I420Frame after = synthetic_frame(Pattern::moving_box, W, H, 10);
        auto truth = test_support::changed_macroblocks(before, after);
        auto job = job_for(after, 16, false);
        job.damage = damage_map(hide_changes ? std::vector<std::uint8_t>(truth.size(), 0) : truth);
        return decode_and_compare(decoder, worker.encode(job), after, 0, H).y;
    };
    double honest = run(false), hidden = run(true);
    EXPECT_GE(honest, 36);
    EXPECT_LT(hidden, honest - 10) << honest << " vs " << hidden;

    // With PYLK_NO_MBINFO set the hints are still built but x264 ignores them.
    test_support::set_env("PYLK_NO_MBINFO", "1");
    double ignored = run(true);
    test_support::unset_env("PYLK_NO_MBINFO");
    EXPECT_GE(ignored, 36);
}

TEST(StripeWorker, AStripeOfOddHeightUsesHintsForItsPartialMacroblockRow) {
    const std::uint64_t frame_h = 216;  // stripes 0+192 and 192+24
    StripeWorker worker = make_worker(192, 24);
    test_support::H264Decoder decoder;
    I420Frame before = synthetic_frame(Pattern::text, W, frame_h, 0);
    decode_and_compare(decoder, worker.encode(job_for(before, 0, true)), before, 192, 24);
    I420Frame after = synthetic_frame(Pattern::text, W, frame_h, 1);
    auto job = job_for(after, 16, false);
    job.damage = damage_map(test_support::changed_macroblocks(before, after));  // 20 columns × 14 rows
    EncodedStripe e = worker.encode(job);
    ASSERT_TRUE(e.output);
    EXPECT_GE(decode_and_compare(decoder, e, after, 192, 24).y, 24);
}

TEST(StripeWorker, RefusesAFrameThatDoesNotHoldItsRowsAndIgnoresAMismatchedDamageMap) {
    StripeWorker worker = make_worker(64, 128);
    I420Frame small = synthetic_frame(Pattern::gradient, W, 96, 0);
    EXPECT_FALSE(worker.encode(job_for(small, 0, true)).output);
    I420Frame narrow = synthetic_frame(Pattern::gradient, W - 16, H, 0);
    EXPECT_FALSE(worker.encode(job_for(narrow, 0, true)).output);

    // A damage map too short for the stripe: every macroblock is coded instead.
    test_support::H264Decoder decoder;
    I420Frame f = synthetic_frame(Pattern::gradient, W, H, 0);
    auto job = job_for(f, 0, true);
    job.damage = damage_map(std::vector<std::uint8_t>(10, 0));
    EncodedStripe e = worker.encode(job);
    ASSERT_TRUE(e.output);
    EXPECT_GE(decode_and_compare(decoder, e, f, 64, 128).y, 38);
}

TEST(OpenEncoder, TakesLibx264sLogLevelFromTheEnvironment) {
    auto level = [] { return pylk::open_encoder(EncoderConfig{"ultrafast", W, H, 60, 1, 24, 0})->param.i_log_level; };
    test_support::unset_env("PYLK_X264_INFO");
    EXPECT_EQ(level(), X264_LOG_WARNING);
    test_support::set_env("PYLK_X264_INFO", "1");
    EXPECT_EQ(level(), X264_LOG_INFO);
    test_support::set_env("PYLK_X264_INFO", "debug");
    EXPECT_EQ(level(), X264_LOG_DEBUG);
#ifndef _WIN32
    // Bytes that are no text: as if unset. (Windows keeps its environment as UTF-16 text.)
    test_support::set_env("PYLK_X264_INFO", "\xff");
    EXPECT_EQ(level(), X264_LOG_WARNING);
#endif
    test_support::unset_env("PYLK_X264_INFO");
}
