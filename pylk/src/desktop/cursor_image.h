// Cursor pictures to the Cursor message (kind 3): straight RGBA from a colour bitmap
// with or without alpha, or from a monochrome AND/XOR mask.
#pragma once

#include "hub/out_queue.h"
#include "platform/cursor.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace pylk::desktop {

struct CursorImage {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  // rows top to bottom, colour not premultiplied
};

// Bitmaps outside these sizes, or without pixels, are treated as missing.
inline constexpr std::int32_t max_cursor_width = 512;
inline constexpr std::int32_t max_cursor_height = 1024;
bool usable(const platform::CursorBitmap& bitmap);

// The image of a cursor: from its colour bitmap when usable, else from its mask
// alone; none when neither is usable.
std::optional<CursorImage> cursor_image(const platform::CursorIcon& icon);

// The Cursor message: kind 3, 0, width, height, hotspot x, y (u16, big-endian),
// serial (u32, big-endian), then the RGBA pixels.
std::vector<std::uint8_t> cursor_message(const CursorImage& image, std::uint32_t hotspot_x, std::uint32_t hotspot_y,
                                         std::uint32_t serial);

// The hidden cursor: one transparent pixel (18 bytes in all). Never 0 × 0, which
// older clients would not draw as "no pointer".
std::vector<std::uint8_t> hidden_cursor_message(std::uint32_t serial);

}  // namespace pylk::desktop
