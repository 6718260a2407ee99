#include "desktop/clip_images.h"
#include "desktop/siphash.h"
#include "desktop/utf16.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

namespace pylk::desktop {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A 40-byte BITMAPINFOHEADER followed by `pixels`.
Bytes dib(std::int32_t width, std::int32_t height, std::uint16_t bits, std::uint32_t compression, const Bytes& pixels,
          std::uint32_t header_size = 40, std::uint32_t colours_used = 0) {
    Bytes b(40 + pixels.size(), 0);
    put32(b, 0, header_size);
    put32(b, 4, static_cast<std::uint32_t>(width));
    put32(b, 8, static_cast<std::uint32_t>(height));
    b[12] = 1;
    b[14] = static_cast<std::uint8_t>(bits);
    b[15] = static_cast<std::uint8_t>(bits >> 8);
    put32(b, 16, compression);
    put32(b, 32, colours_used);
    std::copy(pixels.begin(), pixels.end(), b.begin() + 40);
    return b;
}

TEST(DibToPng, ReadsEachKindOfBitmapItAccepts) {
    struct Case {
        const char* what;
        Bytes dib;
        std::uint32_t width, height;
        Bytes rgba;
    };
    // 24-bit rows of 2 pixels: 6 bytes, padded to 8.
    const Bytes rows24 = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
    const Case cases[] = {
        {"24 bits, bottom-up: the last stored row is the top",
         dib(2, 2, 24, 0, rows24),
         2,
         2,
         {9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255}},
        {"24 bits, top-down",
         dib(2, -2, 24, 0, rows24),
         2,
         2,
         {3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}},
        {"32 bits keep their alpha", dib(2, 1, 32, 0, {1, 2, 3, 0, 4, 5, 6, 128}), 2, 1, {3, 2, 1, 0, 6, 5, 4, 128}},
        {"32 bits with alpha 0 everywhere are opaque",
         dib(2, 1, 32, 0, {1, 2, 3, 0, 4, 5, 6, 0}),
         2,
         1,
         {3, 2, 1, 255, 6, 5, 4, 255}},
        {"bit fields after a 40-byte header: three masks come before the pixels",
         dib(1, 1, 32, 3, {0xff, 0, 0, 0, 0, 0xff, 0, 0, 0, 0, 0xff, 0, 1, 2, 3, 4}),
         1,
         1,
         {3, 2, 1, 4}},
        {"a colour table is skipped",
         dib(1, 1, 24, 0, {9, 9, 9, 9, 9, 9, 9, 9, 1, 2, 3, 0}, 40, 2),
         1,
         1,
         {3, 2, 1, 255}},
    };
    for (const auto& c : cases) {
        const auto png = dib_to_png(c.dib);
        ASSERT_TRUE(png) << c.what;
        const auto image = decode_png(*png);
        ASSERT_TRUE(image) << c.what;
        EXPECT_EQ(image->width, c.width) << c.what;
        EXPECT_EQ(image->height, c.height) << c.what;
        EXPECT_EQ(image->rgba, c.rgba) << c.what;
    }
    // The same picture stored either way round gives the same file.
    EXPECT_EQ(dib_to_png(dib(2, 2, 24, 0, rows24)),
              dib_to_png(dib(2, -2, 24, 0, {7, 8, 9, 10, 11, 12, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0})));
}

TEST(DibToPng, RefusesWhatItCannotReadOrThatLies) {
    const Bytes one = {1, 2, 3, 4};
    struct Case {
        const char* what;
        Bytes dib;
    };
    const Case cases[] = {
        {"shorter than 36 bytes", Bytes(35, 0)},
        {"width 0", dib(0, 1, 32, 0, one)},
        {"negative width", dib(-1, 1, 32, 0, one)},
        {"height 0", dib(1, 0, 32, 0, one)},
        {"16 bits", dib(1, 1, 16, 0, one)},
        {"8 bits", dib(1, 1, 8, 0, one)},
        {"run-length compressed", dib(1, 1, 32, 1, one)},
        {"truncated", dib(2, 1, 32, 0, one)},
        {"more than 67,108,864 pixels", dib(8193, 8192, 32, 0, one)},
        {"height -2^31", dib(1, INT32_MIN, 32, 0, one)},
        {"the widest and tallest bitmap", dib(INT32_MAX, INT32_MIN, 32, 0, one)},
        {"a header size near 2^32", dib(1, 1, 32, 0, one, 0xfffffffc)},
        {"a colour count near 2^32", dib(1, 1, 32, 0, one, 40, 0x40000000)},
        {"bit fields after a header near 2^32", dib(1, 1, 32, 3, one, 0xfffffff8)},
    };
    for (const auto& c : cases) EXPECT_FALSE(dib_to_png(c.dib)) << c.what;
}

// A PNG of any colour type and depth, written directly with libpng.
Bytes write_png(std::uint32_t w, std::uint32_t h, int color_type, int depth, const Bytes& rows,
                const std::vector<png_color>& palette = {}, const Bytes& trns = {}) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep d, png_size_t n) {
            auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
            o->insert(o->end(), d, d + n);
        },
        nullptr);
    png_set_IHDR(png, info, w, h, depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (!trns.empty()) png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
    png_write_info(png, info);
    const std::size_t stride = rows.size() / h;
    for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, const_cast<png_bytep>(rows.data() + y * stride));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

TEST(PngToDib, WritesA32BitBottomUpBitmapOfEveryKindOfPng) {
    struct Case {
        const char* what;
        Bytes png;
        Bytes pixels;  // after the header: B, G, R, A, last row first
    };
    const Case cases[] = {
        {"RGBA", write_png(1, 2, PNG_COLOR_TYPE_RGBA, 8, {1, 2, 3, 4, 5, 6, 7, 8}), {7, 6, 5, 8, 3, 2, 1, 4}},
        {"RGB", write_png(2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6}), {3, 2, 1, 255, 6, 5, 4, 255}},
        {"grey", write_png(1, 1, PNG_COLOR_TYPE_GRAY, 8, {77}), {77, 77, 77, 255}},
        {"grey and alpha", write_png(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {77, 9}), {77, 77, 77, 9}},
        {"1-bit grey", write_png(2, 1, PNG_COLOR_TYPE_GRAY, 1, {0x40}), {0, 0, 0, 255, 255, 255, 255, 255}},
        {"16-bit RGB", write_png(1, 1, PNG_COLOR_TYPE_RGB, 16, {1, 0, 2, 0, 3, 0}), {3, 2, 1, 255}},
        {"palette with transparency",
         write_png(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1}, {{10, 20, 30}, {40, 50, 60}}, {0}),
         {30, 20, 10, 0, 60, 50, 40, 255}},
    };
    for (const auto& c : cases) {
        const auto bitmap = png_to_dib(c.png);
        ASSERT_TRUE(bitmap) << c.what;
        ASSERT_EQ(bitmap->size(), 40 + c.pixels.size()) << c.what;
        const auto image = decode_png(c.png);
        Bytes header(40, 0);
        put32(header, 0, 40);
        put32(header, 4, image->width);
        put32(header, 8, image->height);
        header[12] = 1;
        header[14] = 32;
        put32(header, 20, image->width * image->height * 4);
        EXPECT_EQ(Bytes(bitmap->begin(), bitmap->begin() + 40), header) << c.what;
        EXPECT_EQ(Bytes(bitmap->begin() + 40, bitmap->end()), c.pixels) << c.what;
    }
}

TEST(PngToDib, RefusesBrokenAndOversizedFilesBeforeDecoding) {
    Bytes good = write_png(1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3});
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    // A valid header for 4097 × 4096 RGBA (just over 64 MiB decoded) and nothing after it.
    Bytes huge = write_png(4097, 1, PNG_COLOR_TYPE_RGBA, 8, Bytes(4097 * 4, 0));
    huge[20] = 0, huge[21] = 0, huge[22] = 0x10, huge[23] = 0;  // height 4096, big-endian
    const auto crc = static_cast<std::uint32_t>(crc32(0, huge.data() + 12, 17));
    for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    huge.resize(33);  // no pixel data at all: only the header check can refuse it quickly
    for (const Bytes& bad : {Bytes{}, Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'}, cut, huge})
        EXPECT_FALSE(png_to_dib(bad));
}

TEST(SipHash, MatchesTheReferenceVectorAndHashesTheCountFirst) {
    // The reference SipHash-2-4 vector (key 00..0f, message 00..0e) checks the rounds.
    Bytes message(15);
    for (int i = 0; i < 15; ++i) message[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(siphash(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, 2, 4, message), 0xa129ca6149be45e5ull);
    // The image hash is SipHash-1-3 of the u64 count followed by the bytes.
    const Bytes bytes = {1, 2, 3};
    Bytes counted = {3, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
    EXPECT_EQ(image_hash(bytes), siphash(0, 0, 1, 3, counted));
    EXPECT_NE(image_hash(Bytes{}), image_hash(Bytes{0}));
}

TEST(Utf16, ConvertsBothWaysWithReplacementCharacters) {
    auto le = [](std::initializer_list<std::uint16_t> units) {
        Bytes b;
        for (auto u : units) b.push_back(static_cast<std::uint8_t>(u)), b.push_back(static_cast<std::uint8_t>(u >> 8));
        return b;
    };
    EXPECT_EQ(utf16le_to_utf8(le({'a', 0xe9, 0xd83d, 0xde00, 'b'})),
              "a\xc3\xa9\xf0\x9f\x98\x80"
              "b");
    EXPECT_EQ(utf16le_to_utf8(le({'a', 0xd800, 'b', 0xdc00})),
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd");
    EXPECT_EQ(utf16le_to_utf8(le({'a', 0, 'b'})), "a");
    Bytes odd = le({'x'});
    odd.push_back('y');
    EXPECT_EQ(utf16le_to_utf8(odd), "x");
    EXPECT_EQ(utf8_to_utf16le("a\n\xc3\xa9\xf0\x9f\x98\x80"), le({'a', '\n', 0xe9, 0xd83d, 0xde00, 0}));
    EXPECT_EQ(utf8_to_utf16le("a\xff\xc3"), le({'a', 0xfffd, 0xfffd, 0}));
    EXPECT_EQ(utf8_to_utf16le("\xed\xa0\x80"), le({0xfffd, 0xfffd, 0xfffd, 0}));  // an encoded surrogate
    EXPECT_EQ(latin1_to_utf8("caf\xe9"), "caf\xc3\xa9");
}

}  // namespace
}  // namespace pylk::desktop
