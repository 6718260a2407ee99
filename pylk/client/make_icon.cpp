// Draws pylk's icon (a screen on a blue tile) and writes it as an ICO file holding
// a 16x16 and a 32x32 PNG image. Run by the build; nothing binary is kept in the tree.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

struct Rgba {
    double r, g, b, a;
};

// Coverage of the icon's shapes at a point in the unit square: the tile, the screen
// frame and the stand, each a rounded rectangle.
double rounded_rect(double x, double y, double x0, double y0, double x1, double y1, double radius) {
    double cx = std::clamp(x, x0 + radius, x1 - radius);
    double cy = std::clamp(y, y0 + radius, y1 - radius);
    double dx = x - cx, dy = y - cy;
    return (x >= x0 && x <= x1 && y >= y0 && y <= y1 && dx * dx + dy * dy <= radius * radius) ? 1.0 : 0.0;
}

Rgba shade(double x, double y) {
    Rgba out{0, 0, 0, 0};
    auto paint = [&](double coverage, Rgba c) {
        if (coverage <= 0) return;
        double a = c.a * coverage;
        out.r = c.r * a + out.r * (1 - a);
        out.g = c.g * a + out.g * (1 - a);
        out.b = c.b * a + out.b * (1 - a);
        out.a = a + out.a * (1 - a);
    };
    paint(rounded_rect(x, y, 0.0, 0.0, 1.0, 1.0, 0.2), {0.13, 0.39, 0.85, 1});      // tile
    paint(rounded_rect(x, y, 0.16, 0.2, 0.84, 0.68, 0.06), {1, 1, 1, 1});           // screen frame
    paint(rounded_rect(x, y, 0.22, 0.26, 0.78, 0.62, 0.02), {0.08, 0.2, 0.45, 1});  // screen
    paint(rounded_rect(x, y, 0.44, 0.68, 0.56, 0.78, 0.0), {1, 1, 1, 1});           // neck
    paint(rounded_rect(x, y, 0.32, 0.76, 0.68, 0.82, 0.03), {1, 1, 1, 1});          // foot
    return out;
}

std::vector<std::uint8_t> render_png(int size) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
    const int samples = 8;  // 8x8 supersampling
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
        std::fprintf(stderr, "make_icon: %s\n", image.message);
        std::exit(1);
    }
    png.resize(length);
    return png;
}

void put16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(v & 0xFF);
    out.push_back((v >> 8) & 0xFF);
}
void put32(std::vector<std::uint8_t>& out, unsigned v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icon <out.ico>\n");
        return 2;
    }
    const int sizes[] = {16, 32};
    std::vector<std::vector<std::uint8_t>> images;
    for (int s : sizes) images.push_back(render_png(s));
    std::vector<std::uint8_t> ico;
    put16(ico, 0);  // reserved
    put16(ico, 1);  // icon
    put16(ico, 2);  // images
    unsigned offset = 6 + 16 * 2;
    for (std::size_t i = 0; i < images.size(); ++i) {
        ico.push_back(static_cast<std::uint8_t>(sizes[i]));
        ico.push_back(static_cast<std::uint8_t>(sizes[i]));
        ico.push_back(0);  // no palette
        ico.push_back(0);
        put16(ico, 1);   // planes
        put16(ico, 32);  // bits per pixel
        put32(ico, static_cast<unsigned>(images[i].size()));
        put32(ico, offset);
        offset += static_cast<unsigned>(images[i].size());
    }
    for (auto& img : images) ico.insert(ico.end(), img.begin(), img.end());
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(ico.data(), 1, ico.size(), f) != ico.size() || std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
