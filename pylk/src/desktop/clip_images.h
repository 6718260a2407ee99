// The two image conversions of the clipboard exchange: a device-independent bitmap
// from the desktop's clipboard to a PNG for viewers, and a viewer's PNG to a bitmap
// for programs that do not read PNG.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pylk::desktop {

// The most pixels a bitmap may have to be converted, and the most bytes of RGBA a
// PNG may decode to.
inline constexpr std::uint64_t max_bitmap_pixels = 67'108'864;
inline constexpr std::uint64_t max_decoded_png_bytes = 64ull << 20;

// An RGBA image encoded as PNG (8 bits per channel, not interlaced), or none.
std::optional<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                                    std::span<const std::uint8_t> rgba);

// A 24- or 32-bit uncompressed (or bit-field) bitmap as a PNG; none when the bitmap
// is of another kind, too large, truncated, or its header does not add up.
std::optional<std::vector<std::uint8_t>> dib_to_png(std::span<const std::uint8_t> dib);

// A PNG as a 40-byte header and 32-bit bottom-up pixels (B, G, R, A); none when the
// PNG cannot be decoded or would decode to more than max_decoded_png_bytes.
std::optional<std::vector<std::uint8_t>> png_to_dib(std::span<const std::uint8_t> png);

struct DecodedPng {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};
// The PNG's pixels as RGBA (grey spread to R, G, B; no alpha gives 255); used by
// png_to_dib and by tests that compare pictures.
std::optional<DecodedPng> decode_png(std::span<const std::uint8_t> png);

}  // namespace pylk::desktop
