#include "support/png_read.h"

#include <png.h>

#include <cstring>

namespace test_support {

PngPicture read_png(std::span<const std::uint8_t> file) {
    PngPicture picture;
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (file.size() < 8 || std::memcmp(file.data(), signature, 8) != 0) {
        picture.error = "no PNG signature";
        return picture;
    }
    for (std::size_t at = 8; at + 8 <= file.size();) {
        const std::uint32_t length =
            std::uint32_t(file[at]) << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
        std::string type(reinterpret_cast<const char*>(file.data() + at + 4), 4);
        if (type == "IHDR" && length >= 13 && at + 8 + 13 <= file.size()) {
            const auto* d = file.data() + at + 8;
            picture.width = std::uint32_t(d[0]) << 24 | d[1] << 16 | d[2] << 8 | d[3];
            picture.height = std::uint32_t(d[4]) << 24 | d[5] << 16 | d[6] << 8 | d[7];
            picture.bit_depth = d[8];
            picture.colour_type = d[9];
        }
        picture.chunks.push_back(std::move(type));
        at += std::size_t(length) + 12;
    }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        picture.error = image.message;
        return picture;
    }
    image.format = PNG_FORMAT_RGB;
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) picture.error = image.message;
    return picture;
}

}  // namespace test_support
