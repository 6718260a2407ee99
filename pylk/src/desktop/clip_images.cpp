#include "desktop/clip_images.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <limits>

namespace pylk::desktop {
namespace {

std::uint32_t u32_at(std::span<const std::uint8_t> d, std::size_t at) {
    return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
           std::uint32_t{d[at + 3]} << 24;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void on_png_error(png_structp png, png_const_charp) {
    std::longjmp(*static_cast<std::jmp_buf*>(png_get_error_ptr(png)), 1);
}
void on_png_warning(png_structp, png_const_charp) {}

struct Reader {
    std::span<const std::uint8_t> data;
    std::size_t at = 0;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (n > r->data.size() - r->at) png_error(png, "truncated");
    std::memcpy(out, r->data.data() + r->at, n);
    r->at += n;
}

void write_to_memory(png_structp png, png_bytep in, png_size_t n) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), in, in + n);
}
void flush_nothing(png_structp) {}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                                    std::span<const std::uint8_t> rgba) {
    if (width == 0 || height == 0 || rgba.size() / 4 / width < height) return std::nullopt;
    std::jmp_buf jump;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &jump, on_png_error, on_png_warning);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    std::vector<std::uint8_t> out;
    if (!info || setjmp(jump)) {
        png_destroy_write_struct(&png, &info);
        return std::nullopt;
    }
    png_set_write_fn(png, &out, write_to_memory, flush_nothing);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(rgba.data() + std::size_t{y} * width * 4));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::optional<std::vector<std::uint8_t>> dib_to_png(std::span<const std::uint8_t> dib) {
    if (dib.size() < 36) return std::nullopt;
    const std::uint64_t header_size = u32_at(dib, 0);
    const std::int64_t width = static_cast<std::int32_t>(u32_at(dib, 4));
    const std::int64_t height = static_cast<std::int32_t>(u32_at(dib, 8));
    const unsigned bits = dib[14] | dib[15] << 8;
    const std::uint32_t compression = u32_at(dib, 16);
    const std::uint64_t colours_used = u32_at(dib, 32);
    if (width < 1 || height == 0 || (bits != 24 && bits != 32) || (compression != 0 && compression != 3))
        return std::nullopt;
    // All in 64 bits: the header comes from another program, and |-2^31|, the pixel
    // start and stride * rows must not wrap into a small, "valid" number.
    const std::uint64_t rows = static_cast<std::uint64_t>(height < 0 ? -height : height);
    const std::uint64_t w = static_cast<std::uint64_t>(width);
    if (w * rows > max_bitmap_pixels) return std::nullopt;
    const std::uint64_t stride = (w * bits + 31) / 32 * 4;
    const std::uint64_t start = header_size + 4 * colours_used + (compression == 3 && header_size == 40 ? 12 : 0);
    if (start > dib.size() || stride * rows > dib.size() - start) return std::nullopt;

    std::vector<std::uint8_t> rgba(w * rows * 4, 0);
    const std::size_t step = bits / 8;
    bool any_alpha = false;
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint64_t source_row = height < 0 ? r : rows - 1 - r;
        const std::uint8_t* src = dib.data() + start + source_row * stride;
        std::uint8_t* dst = rgba.data() + r * w * 4;
        for (std::uint64_t x = 0; x < w; ++x, src += step, dst += 4) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
            dst[3] = bits == 32 ? src[3] : 255;
            any_alpha = any_alpha || (bits == 32 && src[3] != 0);
        }
    }
    if (bits == 32 && !any_alpha)
        for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    return encode_png(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(rows), rgba);
}

std::optional<DecodedPng> decode_png(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::nullopt;
    std::jmp_buf jump;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &jump, on_png_error, on_png_warning);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    Reader reader{bytes, 0};
    // Everything that owns memory lives from before the jump target, so a longjmp out
    // of libpng skips no destructor.
    DecodedPng result;
    std::vector<std::uint8_t> raw;
    std::vector<png_bytep> rows;
    if (!info || setjmp(jump)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    png_set_read_fn(png, &reader, read_from_memory);
    png_set_chunk_malloc_max(png, max_decoded_png_bytes);
    png_read_info(png, info);
    const std::uint32_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    // Checked from the header, before any pixel memory is taken.
    if (width == 0 || height == 0 || std::uint64_t{width} * height * 4 > max_decoded_png_bytes)
        png_error(png, "too large");
    png_set_palette_to_rgb(png);
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_tRNS_to_alpha(png);
    png_set_strip_16(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const unsigned channels = png_get_channels(png, info);
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    if (channels < 1 || channels > 4 || row_bytes != std::size_t{width} * channels) png_error(png, "unusual layout");
    raw.resize(row_bytes * height);
    rows.resize(height);
    for (std::uint32_t y = 0; y < height; ++y) rows[y] = raw.data() + y * row_bytes;
    png_read_image(png, rows.data());

    png_destroy_read_struct(&png, &info, nullptr);
    result.width = width;
    result.height = height;
    result.rgba.resize(std::size_t{width} * height * 4);
    const std::uint8_t* s = raw.data();
    std::uint8_t* d = result.rgba.data();
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i, s += channels, d += 4) {
        const bool grey = channels <= 2;
        d[0] = s[0];
        d[1] = grey ? s[0] : s[1];
        d[2] = grey ? s[0] : s[2];
        d[3] = channels == 2 ? s[1] : channels == 4 ? s[3] : 255;
    }
    return result;
}

std::optional<std::vector<std::uint8_t>> png_to_dib(std::span<const std::uint8_t> png) {
    auto image = decode_png(png);
    if (!image) return std::nullopt;
    const std::uint32_t w = image->width, h = image->height;
    std::vector<std::uint8_t> dib;
    dib.reserve(40 + std::size_t{w} * h * 4);
    put_u32(dib, 40);
    put_u32(dib, w);
    put_u32(dib, h);  // positive: bottom-up rows
    put_u16(dib, 1);
    put_u16(dib, 32);
    put_u32(dib, 0);  // BI_RGB
    put_u32(dib, w * h * 4);
    for (int i = 0; i < 4; ++i) put_u32(dib, 0);
    for (std::uint32_t r = h; r-- > 0;) {
        const std::uint8_t* p = image->rgba.data() + std::size_t{r} * w * 4;
        for (std::uint32_t x = 0; x < w; ++x, p += 4) {
            dib.push_back(p[2]);
            dib.push_back(p[1]);
            dib.push_back(p[0]);
            dib.push_back(p[3]);
        }
    }
    return dib;
}

}  // namespace pylk::desktop
