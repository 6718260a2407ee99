#include "video/stripes.h"

#include <gtest/gtest.h>

using pylk::Stripe;

namespace {
std::vector<std::uint32_t> heights(const std::vector<Stripe>& layout) {
    std::vector<std::uint32_t> out;
    std::uint32_t top = 0;
    for (const auto& s : layout) {
        EXPECT_EQ(s.top, top);  // no gaps
        top += s.height;
        out.push_back(s.height);
    }
    return out;
}
}  // namespace

TEST(StripeLayout, CutsTheHeightIntoMultiplesOf16) {
    using H = std::vector<std::uint32_t>;
    EXPECT_EQ(heights(pylk::stripe_layout(1080, 4)), (H{272, 272, 272, 264}));
    EXPECT_EQ(heights(pylk::stripe_layout(1080, 3)), (H{368, 368, 344}));
    EXPECT_EQ(heights(pylk::stripe_layout(1080, 1)), (H{1080}));
    EXPECT_EQ(heights(pylk::stripe_layout(1080, 0)), (H{1080}));
    H fourteen(13, 80);
    fourteen.push_back(40);
    EXPECT_EQ(heights(pylk::stripe_layout(1080, 16)), fourteen);
    EXPECT_EQ(heights(pylk::stripe_layout(1080, 17)), fourteen);
    EXPECT_EQ(heights(pylk::stripe_layout(64, 8)), (H{16, 16, 16, 16}));
    EXPECT_TRUE(pylk::stripe_layout(0, 4).empty());
}

TEST(OpenStripeEncoders, SharesTheEncoderThreadsAmongTheStripes) {
    pylk::VideoConfig config;
    config.encoder_threads = 4;
    auto layout = pylk::stripe_layout(128, 2);
    for (bool adaptive : {false, true}) {
        config.adaptive_threads = adaptive;
        auto encoders = pylk::open_stripe_encoders(config, 160, layout);
        ASSERT_TRUE(encoders) << encoders.error();
        ASSERT_EQ(encoders->size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const auto& e = (*encoders)[i];
            EXPECT_EQ(e.top, layout[i].top);
            EXPECT_EQ(e.height, layout[i].height);
            EXPECT_EQ(e.config.height, layout[i].height);
            EXPECT_EQ(e.config.threads, adaptive ? 1u : 2u);
            EXPECT_EQ(e.max_threads, adaptive ? 2u : 1u);
            EXPECT_EQ(e.rate.last_kbps, 0u);
            EXPECT_EQ(e.rate.last_crf, -1.0f);
        }
    }
    config.preset = "nope";
    auto bad = pylk::open_stripe_encoders(config, 160, layout);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "bad x264 preset nope");
}
