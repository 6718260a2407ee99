// Synthetic I420 pictures with the content a desktop stream carries: smooth
// gradients, text-like sharp edges, and a box that moves from frame to frame.
#pragma once

#include "encoder/i420_frame.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace test_support {

enum class Pattern {
    gradient,    // diagonal luma and chroma ramps, shifted by t
    text,        // dark glyph-like strokes on a light page, a new line of text every t
    moving_box,  // a saturated 64×64 box over a gradient, moved 8 pixels right and 4 down per t
    desktop,     // a window of text, a gradient panel and a moving box together
};

pylk::I420Frame synthetic_frame(Pattern pattern, std::uint64_t width, std::uint64_t height, int t);

// One byte per 16×16 macroblock, row by row: 1 where the two pictures differ.
std::vector<std::uint8_t> changed_macroblocks(const pylk::I420Frame& a, const pylk::I420Frame& b);

// The rows [top, bottom) that hold every differing pixel; nothing when none differ.
std::optional<std::pair<std::uint32_t, std::uint32_t>> changed_rows(const pylk::I420Frame& a, const pylk::I420Frame& b);

}  // namespace test_support
