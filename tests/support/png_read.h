// Reads a PNG for tests: its chunks as written and its pixels as RGB.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace test_support {

struct PngPicture {
    std::uint32_t width = 0, height = 0;
    std::uint8_t bit_depth = 0, colour_type = 0;
    std::vector<std::string> chunks;  // chunk types in file order
    std::vector<std::uint8_t> rgb;    // width × height × 3, decoded by libpng
    std::string error;                // empty when it read
};

PngPicture read_png(std::span<const std::uint8_t> file);

}  // namespace test_support
