// How a picture is cut into horizontal stripes, and one encoder opened per stripe.
#pragma once

#include "common/result.h"
#include "encoder/stripe_encoder.h"
#include "hub/hub.h"
#include "video/video.h"

#include <cstdint>
#include <vector>

namespace pylk {

// Stripes covering rows 0..height top to bottom: `requested` taken as 1 to 16, each
// stripe but the last a multiple of 16 rows (so fewer stripes may result: 1080 rows
// in 4 give 272, 272, 272, 264).
std::vector<Stripe> stripe_layout(std::uint32_t height, std::uint32_t requested);

// Opens one encoder per stripe. The configured encoder threads are shared out among
// the stripes: each gets that many sliced threads, or, with adaptive threads, starts
// on one and may fan out to that many. Fails with the first encoder's error text.
common::Result<std::vector<StripeEncoder>> open_stripe_encoders(const VideoConfig& config, std::uint32_t width,
                                                                const std::vector<Stripe>& layout);

}  // namespace pylk
