#include "desktop/cursor_image.h"

#include <algorithm>

namespace pylk::desktop {
namespace {

std::size_t size_of(const platform::CursorBitmap& b) {
    return static_cast<std::size_t>(b.width) * static_cast<std::size_t>(b.height) * 4;
}

CursorImage from_color(const platform::CursorBitmap& color, const std::optional<platform::CursorBitmap>& mask) {
    CursorImage out{static_cast<std::uint32_t>(color.width), static_cast<std::uint32_t>(color.height), {}};
    const std::size_t n = size_of(color);
    out.rgba.assign(n, 0);
    const auto& c = color.pixels;
    bool has_alpha = false;
    for (std::size_t i = 3; i < n && !has_alpha; i += 4) has_alpha = c[i] != 0;
    if (has_alpha) {
        for (std::size_t i = 0; i < n; i += 4) {
            const unsigned a = c[i + 3];
            if (a == 0) continue;
            auto straight = [a](unsigned v) {
                return static_cast<std::uint8_t>(std::min(255u, (v * 255 + a / 2) / a));
            };
            out.rgba[i] = straight(c[i + 2]);
            out.rgba[i + 1] = straight(c[i + 1]);
            out.rgba[i + 2] = straight(c[i]);
            out.rgba[i + 3] = static_cast<std::uint8_t>(a);
        }
        return out;
    }
    // No alpha: the mask says which pixels show. No mask at all: every pixel does;
    // a mask that does not fit: none does.
    const bool mask_fits =
        mask && mask->width == color.width && mask->height >= color.height && mask->pixels.size() >= n;
    for (std::size_t i = 0; i < n; i += 4) {
        const bool opaque = !mask ? true : mask_fits && mask->pixels[i] == 0;
        if (!opaque) continue;
        out.rgba[i] = c[i + 2];
        out.rgba[i + 1] = c[i + 1];
        out.rgba[i + 2] = c[i];
        out.rgba[i + 3] = 255;
    }
    return out;
}

CursorImage from_mask(const platform::CursorBitmap& mask) {
    const std::uint32_t w = static_cast<std::uint32_t>(mask.width), h = static_cast<std::uint32_t>(mask.height) / 2;
    CursorImage out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0)};
    std::vector<bool> inverting(std::size_t{w} * h, false);
    const std::size_t xor_offset = std::size_t{w} * h * 4;
    for (std::size_t p = 0; p < std::size_t{w} * h; ++p) {
        const bool and_bit = mask.pixels[p * 4] != 0;
        const bool xor_bit = mask.pixels[xor_offset + p * 4] != 0;
        std::uint8_t* d = out.rgba.data() + p * 4;
        if (and_bit && !xor_bit) continue;  // transparent
        const std::uint8_t v = (!and_bit && xor_bit) ? 255 : 0;
        d[0] = d[1] = d[2] = v;
        d[3] = 255;
        inverting[p] = and_bit && xor_bit;
    }
    // Inverting shapes (the I-beam) get a white outline, so they stay visible on black.
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* d = out.rgba.data() + (std::size_t{y} * w + x) * 4;
            if (d[3] != 0) continue;
            bool beside_inverted = false;
            for (int dy = -1; dy <= 1 && !beside_inverted; ++dy)
                for (int dx = -1; dx <= 1 && !beside_inverted; ++dx) {
                    const std::int64_t nx = std::int64_t{x} + dx, ny = std::int64_t{y} + dy;
                    if ((dx || dy) && nx >= 0 && ny >= 0 && nx < w && ny < h)
                        beside_inverted = inverting[static_cast<std::size_t>(ny) * w + static_cast<std::size_t>(nx)];
                }
            if (beside_inverted) d[0] = d[1] = d[2] = d[3] = 255;
        }
    return out;
}

void put_u16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

bool usable(const platform::CursorBitmap& b) {
    return b.width >= 1 && b.width <= max_cursor_width && b.height >= 1 && b.height <= max_cursor_height &&
           b.pixels.size() >= size_of(b);
}

std::optional<CursorImage> cursor_image(const platform::CursorIcon& icon) {
    std::optional<platform::CursorBitmap> mask;
    if (icon.mask && usable(*icon.mask)) mask = icon.mask;
    if (icon.color && usable(*icon.color)) return from_color(*icon.color, mask);
    if (mask && mask->height >= 2) return from_mask(*mask);
    return std::nullopt;
}

std::vector<std::uint8_t> cursor_message(const CursorImage& image, std::uint32_t hotspot_x, std::uint32_t hotspot_y,
                                         std::uint32_t serial) {
    std::vector<std::uint8_t> out{3, 0};
    out.reserve(14 + image.rgba.size());
    put_u16(out, image.width);
    put_u16(out, image.height);
    put_u16(out, hotspot_x & 0xffff);
    put_u16(out, hotspot_y & 0xffff);
    put_u16(out, serial >> 16);
    put_u16(out, serial & 0xffff);
    out.insert(out.end(), image.rgba.begin(), image.rgba.end());
    return out;
}

std::vector<std::uint8_t> hidden_cursor_message(std::uint32_t serial) {
    return cursor_message(CursorImage{1, 1, {0, 0, 0, 0}}, 0, 0, serial);
}

}  // namespace pylk::desktop
