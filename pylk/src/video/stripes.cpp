#include "video/stripes.h"

#include <algorithm>

namespace pylk {

std::vector<Stripe> stripe_layout(std::uint32_t height, std::uint32_t requested) {
    const std::uint32_t n = std::clamp<std::uint32_t>(requested, 1, 16);
    std::uint32_t per = (height + n - 1) / n;
    per = (per + 15) / 16 * 16;
    std::vector<Stripe> layout;
    for (std::uint32_t top = 0; top < height;) {
        std::uint32_t h = std::min(height - top, per);
        layout.push_back({top, h});
        top += h;
    }
    return layout;
}

common::Result<std::vector<StripeEncoder>> open_stripe_encoders(const VideoConfig& config, std::uint32_t width,
                                                                const std::vector<Stripe>& layout) {
    const std::uint32_t share = std::max<std::uint32_t>(
        1, config.encoder_threads / static_cast<std::uint32_t>(std::max<std::size_t>(layout.size(), 1)));
    std::vector<StripeEncoder> encoders;
    for (const Stripe& s : layout) {
        EncoderConfig ec{config.preset, width,          s.height, config.framerate, config.adaptive_threads ? 1 : share,
                         config.crf,    config.max_kbps};
        auto encoder = open_encoder(ec);
        if (!encoder) return common::make_error(encoder.error());
        encoders.push_back(
            StripeEncoder{ec, s.top, s.height, std::move(encoder.value()), config.adaptive_threads ? share : 1, {}});
    }
    return encoders;
}

}  // namespace pylk
