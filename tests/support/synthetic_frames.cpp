#include "support/synthetic_frames.h"

#include <algorithm>

namespace test_support {
namespace {

using pylk::I420Frame;

std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

std::uint32_t hash(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352d;
    x ^= x >> 15;
    x *= 0x846ca68b;
    x ^= x >> 16;
    return x;
}

void fill_gradient(I420Frame& f, std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1, int t) {
    const std::uint64_t cw = f.chroma_width();
    for (std::uint64_t y = y0; y < y1; ++y)
        for (std::uint64_t x = x0; x < x1; ++x)
            f.y[y * f.width + x] = clamp8(16 + static_cast<int>((x + y + 3 * t) % 440) / 2);
    for (std::uint64_t y = y0 / 2; y < (y1 + 1) / 2; ++y)
        for (std::uint64_t x = x0 / 2; x < (x1 + 1) / 2; ++x) {
            f.u[y * cw + x] = clamp8(64 + static_cast<int>((x + t) % 128));
            f.v[y * cw + x] = clamp8(64 + static_cast<int>((y + 2 * t) % 128));
        }
}

// Light page with lines of dark 7×12 glyphs in 9×16 cells; `line_shift` scrolls.
void fill_text(I420Frame& f, std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1, int line_shift) {
    const std::uint64_t cw = f.chroma_width();
    for (std::uint64_t y = y0; y < y1; ++y) {
        std::uint64_t line = (y - y0) / 16 + static_cast<std::uint64_t>(line_shift);
        std::uint64_t gy = (y - y0) % 16;
        for (std::uint64_t x = x0; x < x1; ++x) {
            std::uint64_t col = (x - x0) / 9, gx = (x - x0) % 9;
            std::uint8_t v = 235;
            if (gy >= 2 && gy < 14 && gx >= 1 && gx < 8) {
                std::uint32_t glyph = hash(static_cast<std::uint32_t>(line * 1315423911u + col));
                bool blank = (glyph & 7) == 0;  // word gaps
                // Each glyph is a few strokes: vertical bars and horizontal bars picked by its bits.
                bool vbar = ((glyph >> (3 + (gx - 1))) & 1) && (gx == 1 || gx == 4 || gx == 7);
                bool hbar = ((glyph >> (10 + (gy - 2) / 4)) & 1) && ((gy - 2) % 4 == 0 || (gy - 2) % 4 == 1);
                if (!blank && (vbar || hbar)) v = 30;
            }
            f.y[y * f.width + x] = v;
        }
    }
    for (std::uint64_t y = y0 / 2; y < (y1 + 1) / 2; ++y)
        for (std::uint64_t x = x0 / 2; x < (x1 + 1) / 2; ++x) f.u[y * cw + x] = f.v[y * cw + x] = 128;
}

void fill_box(I420Frame& f, std::uint64_t height, int t) {
    const std::uint64_t cw = f.chroma_width();
    const std::uint64_t size = std::min<std::uint64_t>({64, f.width, height});
    std::uint64_t bx = (static_cast<std::uint64_t>(8 * t)) % (f.width - size + 1);
    std::uint64_t by = (static_cast<std::uint64_t>(4 * t)) % (height - size + 1);
    bx &= ~1ull;
    by &= ~1ull;
    for (std::uint64_t y = by; y < by + size; ++y)
        for (std::uint64_t x = bx; x < bx + size; ++x) f.y[y * f.width + x] = 81;
    for (std::uint64_t y = by / 2; y < (by + size) / 2; ++y)
        for (std::uint64_t x = bx / 2; x < (bx + size) / 2; ++x) {
            f.u[y * cw + x] = 90;
            f.v[y * cw + x] = 240;
        }
}

}  // namespace

pylk::I420Frame synthetic_frame(Pattern pattern, std::uint64_t width, std::uint64_t height, int t) {
    I420Frame f = pylk::blank_frame(width, height);
    switch (pattern) {
        case Pattern::gradient:
            fill_gradient(f, 0, 0, width, height, t);
            break;
        case Pattern::text:
            fill_text(f, 0, 0, width, height, t);
            break;
        case Pattern::moving_box:
            fill_gradient(f, 0, 0, width, height, 0);
            fill_box(f, height, t);
            break;
        case Pattern::desktop: {
            std::uint64_t split = (width / 2) & ~15ull;
            fill_text(f, 0, 0, split, height, t / 8);
            fill_gradient(f, split, 0, width, height, t);
            fill_box(f, height, t);
            break;
        }
    }
    return f;
}

namespace {
bool pixel_differs(const I420Frame& a, const I420Frame& b, std::uint64_t x, std::uint64_t y) {
    const std::uint64_t cw = a.chroma_width();
    const std::uint64_t c = (y / 2) * cw + x / 2;
    return a.y[y * a.width + x] != b.y[y * a.width + x] || a.u[c] != b.u[c] || a.v[c] != b.v[c];
}
}  // namespace

std::vector<std::uint8_t> changed_macroblocks(const I420Frame& a, const I420Frame& b) {
    const std::uint64_t cols = (a.width + 15) / 16, rows = (a.height() + 15) / 16;
    std::vector<std::uint8_t> map(cols * rows, 0);
    for (std::uint64_t y = 0; y < a.height(); ++y)
        for (std::uint64_t x = 0; x < a.width; ++x)
            if (pixel_differs(a, b, x, y)) map[(y / 16) * cols + x / 16] = 1;
    return map;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> changed_rows(const I420Frame& a, const I420Frame& b) {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> rows;
    for (std::uint64_t y = 0; y < a.height(); ++y)
        for (std::uint64_t x = 0; x < a.width; ++x)
            if (pixel_differs(a, b, x, y)) {
                auto r = static_cast<std::uint32_t>(y);
                rows = rows ? std::pair{rows->first, r + 1} : std::pair{r, r + 1};
                break;
            }
    return rows;
}

}  // namespace test_support
