// Painting small icons at build time: shapes given as coverage functions over the unit
// square, composited back to front, supersampled and written as PNG. Header-only; the
// build tools that include it link libpng.
#pragma once

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace common::icon {

struct Rgba {
    double r, g, b, a;
};

// 1 inside the rounded rectangle (x0, y0)-(x1, y1), else 0.
inline double rounded_rect(double x, double y, double x0, double y0, double x1, double y1, double radius) {
    double cx = std::clamp(x, x0 + radius, x1 - radius);
    double cy = std::clamp(y, y0 + radius, y1 - radius);
    double dx = x - cx, dy = y - cy;
    return (x >= x0 && x <= x1 && y >= y0 && y <= y1 && dx * dx + dy * dy <= radius * radius) ? 1.0 : 0.0;
}

// One sample's colour, shapes painted over each other in call order.
struct Layers {
    Rgba out{0, 0, 0, 0};
    void paint(double coverage, Rgba c) {
        if (coverage <= 0) return;
        double a = c.a * coverage;
        out.r = c.r * a + out.r * (1 - a);
        out.g = c.g * a + out.g * (1 - a);
        out.b = c.b * a + out.b * (1 - a);
        out.a = a + out.a * (1 - a);
    }
};

// Renders `shade(x, y) -> Rgba` (unit square) at size x size pixels with samples x samples
// supersampling and returns the PNG; a failure to encode ends the tool.
template <class Shade>
std::vector<std::uint8_t> render_png(int size, Shade shade, int samples = 8) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < samples; ++sy) {
                for (int sx = 0; sx < samples; ++sx) {
                    Rgba c = shade((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size);
                    r += c.r * c.a, g += c.g * c.a, b += c.b * c.a, a += c.a;
                }
            }
            std::uint8_t* p = &rgba[(static_cast<std::size_t>(py) * size + px) * 4];
            p[0] = a > 0 ? static_cast<std::uint8_t>(std::lround(255 * r / a)) : 0;
            p[1] = a > 0 ? static_cast<std::uint8_t>(std::lround(255 * g / a)) : 0;
            p[2] = a > 0 ? static_cast<std::uint8_t>(std::lround(255 * b / a)) : 0;
            p[3] = static_cast<std::uint8_t>(std::lround(255 * a / (samples * samples)));
        }
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(size);
    image.height = static_cast<png_uint_32>(size);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t length = 0;
    png_image_write_to_memory(&image, nullptr, &length, 0, rgba.data(), 0, nullptr);
    std::vector<std::uint8_t> png(length);
    if (!png_image_write_to_memory(&image, png.data(), &length, 0, rgba.data(), 0, nullptr)) {
        std::fprintf(stderr, "icon: %s\n", image.message);
        std::exit(1);
    }
    png.resize(length);
    return png;
}

// An ICO file of PNG images, each given with its size in pixels (square, at most 256).
inline std::vector<std::uint8_t> ico_file(const std::vector<std::pair<int, std::vector<std::uint8_t>>>& images) {
    std::vector<std::uint8_t> ico;
    auto put16 = [&ico](unsigned v) {
        ico.push_back(static_cast<std::uint8_t>(v & 0xFF));
        ico.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    };
    auto put32 = [&put16](unsigned v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    put16(0);  // reserved
    put16(1);  // icon
    put16(static_cast<unsigned>(images.size()));
    auto offset = static_cast<unsigned>(6 + 16 * images.size());
    for (const auto& [size, png] : images) {
        ico.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));  // 0 stands for 256
        ico.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
        ico.push_back(0);  // no palette
        ico.push_back(0);
        put16(1);   // planes
        put16(32);  // bits per pixel
        put32(static_cast<unsigned>(png.size()));
        put32(offset);
        offset += static_cast<unsigned>(png.size());
    }
    for (const auto& image : images) ico.insert(ico.end(), image.second.begin(), image.second.end());
    return ico;
}

}  // namespace common::icon
