#include "encoder/stripe_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace std::chrono_literals;
using pylk::AdaptiveThreads;
using pylk::plan_rate_change;
using pylk::QualityOffset;
using pylk::RateChange;
using pylk::RateMemory;

TEST(PlanRateChange, KeyframeOpensTheVbvAndForcesTheNextPictureToReconfigure) {
    RateMemory m{5000, 24.0f};
    auto key = plan_rate_change(m, true, 24.0f, 1000, 60);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, (RateChange{24.0f, 16000u, 2128u}));
    EXPECT_EQ(m.last_kbps, 0u);
    EXPECT_EQ(m.last_crf, 24.0f);  // left as it was

    // 4 × the allowance once that is above 16 Mbit/s; saturating far beyond.
    EXPECT_EQ(plan_rate_change(m, true, 20.0f, 10000, 30)->vbv_max_kbps, 40000u);
    EXPECT_EQ(plan_rate_change(m, true, 20.0f, 2000000000u, 60)->vbv_max_kbps,
              std::numeric_limits<std::uint32_t>::max());

    auto next = plan_rate_change(m, false, 24.0f, 5000, 60);
    ASSERT_TRUE(next);  // last_kbps was 0
    EXPECT_EQ(next->vbv_max_kbps, 5000u);
}

TEST(PlanRateChange, SteadyPicturesReconfigureOnlyBeyondFourPercentOrOnANewCrf) {
    struct Case {
        const char* what;
        RateMemory before;
        float crf;
        std::uint32_t kbps;
        std::optional<RateChange> change;
        RateMemory after;
    };
    const Case cases[] = {
        {"first picture", {0, -1.0f}, 24.0f, 6666, RateChange{24.0f, 6666u, 139u}, {6666, 24.0f}},
        {"within 4 %", {10000, 24.0f}, 24.0f, 10400, std::nullopt, {10000, 24.0f}},
        {"just beyond 4 %", {10000, 24.0f}, 24.0f, 10401, RateChange{24.0f, 10401u, 217u}, {10401, 24.0f}},
        {"down within 4 %", {10000, 24.0f}, 24.0f, 9600, std::nullopt, {10000, 24.0f}},
        {"down beyond 4 %", {10000, 24.0f}, 24.0f, 9599, RateChange{24.0f, 9599u, 200u}, {9599, 24.0f}},
        {"new crf, same rate", {10000, 24.0f}, 22.0f, 10000, RateChange{22.0f, 10000u, 209u}, {10000, 22.0f}},
        {"no allowance: only the crf", {0, 24.0f}, 24.0f, 0, RateChange{24.0f, std::nullopt, std::nullopt}, {0, 24.0f}},
        {"tiny rate: buffer at least 1", {0, 24.0f}, 24.0f, 1, RateChange{24.0f, 1u, 1u}, {1, 24.0f}},
    };
    for (const auto& c : cases) {
        RateMemory m = c.before;
        EXPECT_EQ(plan_rate_change(m, false, c.crf, c.kbps, 60), c.change) << c.what;
        EXPECT_EQ(m.last_kbps, c.after.last_kbps) << c.what;
        EXPECT_EQ(m.last_crf, c.after.last_crf) << c.what;
    }
}

namespace {
// A picture whose QP lies `gap` above the CRF it was coded at.
QualityOffset::Outcome plain_picture(float crf, int qp, std::uint64_t bits, std::uint64_t changed) {
    return {true, crf, crf, qp, static_cast<double>(crf), false, bits, changed, 100};
}
}  // namespace

TEST(QualityOffset, LowersTheCrfOfCheapPlainPicturesInWholeStepsUpToTwelve) {
    QualityOffset q;
    EXPECT_EQ(q.crf_for(true, 24.0f), 24.0f);

    q.feedback(plain_picture(24.0f, 30, 800, 100));  // 8 bits per macroblock: cheap; QP 6 above
    EXPECT_FLOAT_EQ(q.qp_gap(), 6.0f);
    EXPECT_LT(q.cost_log2(), std::log2(40.0f));
    EXPECT_EQ(q.crf_for(true, 24.0f), 18.0f);
    // Never on keyframes or paint-overs.
    EXPECT_EQ(q.crf_for(false, 16.0f), 16.0f);

    // A gap that moves by less than 1 leaves the offset alone.
    q.feedback(plain_picture(18.0f, 24, 800, 100));                    // QP 6 above 18 again
    q.feedback({true, 18.0f, 24.0f, 24, 18.2, false, 800, 100, 100});  // gap 5.9
    EXPECT_NEAR(q.qp_gap(), 5.9f, 1e-5);
    EXPECT_EQ(q.crf_for(true, 24.0f), 18.0f);

    // A huge gap is capped at 12, and the CRF never goes below 0.
    q.feedback(plain_picture(18.0f, 51, 800, 100));
    EXPECT_EQ(q.crf_offset(), 6.0f);
    EXPECT_EQ(q.crf_for(true, 24.0f), 12.0f);
    EXPECT_EQ(q.crf_offset(), 12.0f);
    EXPECT_EQ(q.crf_for(true, 5.0f), 0.0f);
}

TEST(QualityOffset, FallsBackToZeroOnceContentGetsExpensive) {
    QualityOffset q;
    q.feedback(plain_picture(24.0f, 30, 800, 100));
    EXPECT_EQ(q.crf_for(true, 24.0f), 18.0f);
    int pictures = 0;
    while (q.cost_log2() < std::log2(40.0f) && pictures < 20) {
        q.feedback(plain_picture(18.0f, 24, 400000, 100));  // 4000 bits per macroblock
        ++pictures;
    }
    ASSERT_GE(q.cost_log2(), std::log2(40.0f));
    EXPECT_EQ(q.crf_for(true, 24.0f), 24.0f);
    EXPECT_EQ(q.crf_offset(), 0.0f);
}

TEST(QualityOffset, LearnsNothingFromKeyframesOrUnknownQpAndCostOnlyFromPlainBusyPictures) {
    QualityOffset q;
    q.feedback({true, 24.0f, 24.0f, 30, 24.0, true, 800, 100, 100});             // keyframe
    q.feedback({true, 24.0f, 24.0f, std::nullopt, 24.0, false, 800, 100, 100});  // no QP
    EXPECT_EQ(q.qp_gap(), 0.0f);
    EXPECT_EQ(q.cost_log2(), 0.0f);
    q.feedback({false, 16.0f, 16.0f, 20, 16.0, false, 8000000, 100, 100});  // paint-over: gap only
    EXPECT_FLOAT_EQ(q.qp_gap(), 4.0f);
    EXPECT_EQ(q.cost_log2(), 0.0f);
    // Wide bounds (hi 2.5, lo -2.5): the gap is pulled into them rather than set to
    // their middle. Fewer than 1 macroblock in 16 changed: the cost learns nothing.
    q.feedback({true, 24.0f, 24.0f, 26, 28.0, false, 8000000, 6, 100});
    EXPECT_FLOAT_EQ(q.qp_gap(), 2.5f);
    EXPECT_EQ(q.cost_log2(), 0.0f);
}

namespace {
using TP = AdaptiveThreads::Clock::time_point;
}

TEST(AdaptiveThreads, OffWithOneThread) {
    AdaptiveThreads a(1, 60);
    EXPECT_FALSE(a.enabled());
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(a.observe(100.0, 1000, TP{} + i * 16ms));
}

TEST(AdaptiveThreads, FansOutOnTheTwentiethSlowPictureInARow) {
    AdaptiveThreads a(4, 60);  // period 16.7 ms; slow above 10.8 ms smoothed
    TP t{};
    for (int i = 1; i <= 19; ++i) ASSERT_FALSE(a.observe(100.0, 1000, t += 16ms)) << i;
    EXPECT_EQ(a.observe(100.0, 1000, t += 16ms), 4u);
    a.switched(4);
    EXPECT_EQ(a.threads(), 4u);
}

TEST(AdaptiveThreads, AStreakBrokenBySmoothedTimeFallingBelowStartsAgain) {
    AdaptiveThreads a(4, 60);
    TP t{};
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(a.observe(100.0, 1000, t += 16ms));
    while (a.ewma_ms() > 0.65 * 1000.0 / 60) ASSERT_FALSE(a.observe(0.0, 0, t += 16ms));
    int jobs = 0;
    std::optional<std::uint32_t> wanted;
    while (!wanted && jobs < 100) {
        wanted = a.observe(100.0, 1000, t += 16ms);
        ++jobs;
    }
    EXPECT_EQ(wanted, 4u);
    EXPECT_EQ(jobs, 20);
}

TEST(AdaptiveThreads, ReturnsToOneThreadAfterTwoSecondsOfPredictedLightWork) {
    AdaptiveThreads a(2, 60);
    TP t{};
    std::optional<std::uint32_t> wanted;
    while (!wanted) wanted = a.observe(50.0, 1000, t += 16ms);
    a.switched(*wanted);
    // Light pictures: the prediction sinks below half a period, then 2 s must pass.
    TP low_from{};
    bool low = false;
    std::optional<std::uint32_t> back;
    for (int i = 0; i < 1000 && !back; ++i) {
        t += 16ms;
        back = a.observe(1.0, 10, t);
        if (!low && a.predicted_ms() < 0.5 * 1000.0 / 60) {
            low = true;
            low_from = t;
        }
    }
    ASSERT_EQ(back, 1u);
    EXPECT_GE(t - low_from, 2s);
    EXPECT_LT(t - low_from, 2s + 16ms);
}

TEST(AdaptiveThreads, PredictsOneThreadTimeFromTheLearntFitNotTheMultiThreadTime) {
    AdaptiveThreads a(4, 60);
    TP t{};
    // One thread: 0.02 ms per changed macroblock plus 1 ms. Light work first (the fit
    // needs 30 samples), then heavy work that makes the encoder fan out.
    for (int i = 0; i < 60; ++i) {
        double x = (i % 10) * 45.0;
        ASSERT_FALSE(a.observe(1.0 + 0.02 * x, x, t += 16ms));
    }
    std::optional<std::uint32_t> wanted;
    for (int i = 0; i < 100 && !wanted; ++i) {
        double x = 1000 + (i % 5) * 100.0;
        wanted = a.observe(1.0 + 0.02 * x, x, t += 16ms);
    }
    ASSERT_EQ(wanted, 4u);
    a.switched(4);
    // Few changed macroblocks: the fit predicts 3 ms on one thread, although these
    // pictures happen to take 9 ms here, so the encoder goes back to one thread.
    std::optional<std::uint32_t> back;
    TP start = t;
    while (!back && t - start < 10s) back = a.observe(9.0, 100, t += 16ms);
    EXPECT_EQ(back, 1u);
    EXPECT_NEAR(a.predicted_ms(), 3.0, 0.5);
}
