// PNG encoding with libpng. libpng reports errors by longjmp, so the function that
// calls setjmp holds nothing with a destructor, and no exception crosses libpng.
#include "record/record.h"
#include "video/frame_loop.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>

namespace pylk {
namespace {

struct PngSink {
    Bytes* out = nullptr;
    char error[200] = {};
};

void sink_error(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    std::snprintf(sink->error, sizeof sink->error, "png: %s", message ? message : "error");
    png_longjmp(png, 1);
}

void sink_warning(png_structp, png_const_charp) {}

void sink_write(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    bool ok = true;
    try {
        sink->out->insert(sink->out->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) png_error(png, "out of memory");
}

void sink_flush(png_structp) {}

// True when written; the error text is in the sink otherwise.
bool write_png(PngSink& sink, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, sink_error, sink_warning);
    if (!png) {
        std::snprintf(sink.error, sizeof sink.error, "png: cannot create the encoder");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(sink.error, sizeof sink.error, "png: cannot create the encoder");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &sink, sink_write, sink_flush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_write_info(png, info);
    const std::size_t row = std::size_t(width) * 3;
    for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, rgb + y * row);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

common::Result<Bytes> encode_screenshot_png(const Screenshot& shot) {
    // PNG sizes are 31-bit; the pipeline never makes such a picture, but a clear
    // error beats libpng's.
    if (shot.width == 0 || shot.height == 0 || shot.width > PNG_UINT_31_MAX || shot.height > PNG_UINT_31_MAX)
        return common::make_error("png: the picture has no pixels or is too large");
    const std::uint64_t pixels = std::min<std::uint64_t>(shot.width * shot.height, shot.pixels.size() / 4);
    Bytes rgb(shot.width * shot.height * 3);
    for (std::uint64_t i = 0; i < pixels; ++i) {
        rgb[i * 3] = shot.pixels[i * 4 + 2];
        rgb[i * 3 + 1] = shot.pixels[i * 4 + 1];
        rgb[i * 3 + 2] = shot.pixels[i * 4];
    }
    Bytes out;
    out.reserve(rgb.size() / 4 + 1024);
    PngSink sink;
    sink.out = &out;
    if (!write_png(sink, rgb.data(), static_cast<std::uint32_t>(shot.width), static_cast<std::uint32_t>(shot.height)))
        return common::make_error(sink.error);
    return out;
}

}  // namespace pylk
