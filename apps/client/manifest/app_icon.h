// The application's icon: square PNG images drawn at build time, and the default window
// icon decoded from them at the system's large-icon size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace nimbra::manifest {

struct IconImage {
    int size;  // width and height in pixels
    std::string_view png;
};

// RGBA, 4 bytes a pixel, rows top down.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    bool operator==(const RgbaImage&) const = default;
};

// The built-in images (16, 32, 48 and 256 pixels).
std::span<const IconImage> app_icon_images();

// The size the desktop shows window icons at.
int large_icon_size();

// Decodes a PNG to RGBA; the error carries libpng's text.
common::Result<RgbaImage> decode_png(std::string_view png);

// The icon at `size` pixels (not positive: 32): the image of that size, else the next
// larger one scaled down (the largest scaled up when none is larger).
common::Result<RgbaImage> load_icon(std::span<const IconImage> images, int size);

// `load_icon` of the built-in images at `size`; a failure is logged as a warning and
// leaves the window without a default icon.
std::optional<RgbaImage> load_default_window_icon(int size = large_icon_size(),
                                                  std::span<const IconImage> images = app_icon_images());

}  // namespace nimbra::manifest
