#include "manifest/app_icon.h"

#include <png.h>

#include <algorithm>
#include <cmath>

#include "common/log.h"

namespace nimbra::manifest {

int large_icon_size() { return 48; }

common::Result<RgbaImage> decode_png(std::string_view png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return common::make_error(std::string("cannot read the icon image: ") + image.message);
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        std::string message = std::string("cannot decode the icon image: ") + image.message;
        png_image_free(&image);
        return common::make_error(std::move(message));
    }
    return out;
}

namespace {

// Area-weighted resampling of a square image; enough for an icon.
RgbaImage resample(const RgbaImage& src, std::uint32_t size) {
    RgbaImage out{size, size, std::vector<std::uint8_t>(std::size_t(size) * size * 4)};
    double scale = double(src.width) / size;
    for (std::uint32_t y = 0; y < size; ++y) {
        for (std::uint32_t x = 0; x < size; ++x) {
            double sum[4] = {0, 0, 0, 0}, weight = 0;
            double x0 = x * scale, x1 = (x + 1) * scale, y0 = y * scale, y1 = (y + 1) * scale;
            for (auto sy = std::uint32_t(y0); sy < std::min<double>(std::ceil(y1), src.height); ++sy) {
                double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
                for (auto sx = std::uint32_t(x0); sx < std::min<double>(std::ceil(x1), src.width); ++sx) {
                    double w = wy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
                    if (w <= 0) continue;
                    const std::uint8_t* p = &src.rgba[(std::size_t(sy) * src.width + sx) * 4];
                    double a = p[3] / 255.0;
                    for (int c = 0; c < 3; ++c) sum[c] += p[c] * a * w;  // premultiplied, so edges stay clean
                    sum[3] += a * w;
                    weight += w;
                }
            }
            std::uint8_t* q = &out.rgba[(std::size_t(y) * size + x) * 4];
            for (int c = 0; c < 3; ++c)
                q[c] = sum[3] > 0 ? std::uint8_t(std::clamp(sum[c] / sum[3] + 0.5, 0.0, 255.0)) : 0;
            q[3] = weight > 0 ? std::uint8_t(std::clamp(255 * sum[3] / weight + 0.5, 0.0, 255.0)) : 0;
        }
    }
    return out;
}

}  // namespace

common::Result<RgbaImage> load_icon(std::span<const IconImage> images, int size) {
    if (size <= 0) size = 32;
    if (images.empty()) return common::make_error("the application icon has no images");
    const IconImage* best = nullptr;
    for (const auto& image : images) {
        if (image.size >= size && (!best || image.size < best->size)) best = &image;
    }
    for (const auto& image : images) {
        if (!best || (best->size < size && image.size > best->size)) best = &image;
    }
    auto decoded = decode_png(best->png);
    if (!decoded) return decoded;
    if (decoded->width != decoded->height) return common::make_error("the application icon is not square");
    if (decoded->width == std::uint32_t(size)) return decoded;
    return resample(*decoded, std::uint32_t(size));
}

std::optional<RgbaImage> load_default_window_icon(int size, std::span<const IconImage> images) {
    auto icon = load_icon(images, size);
    if (!icon) {
        common::log::get("nimbra_support")
            ->warn("failed to load the default window icon from the application icon resource: {}", icon.error());
        return std::nullopt;
    }
    return std::move(icon).value();
}

}  // namespace nimbra::manifest
