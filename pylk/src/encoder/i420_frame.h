// A planar 4:2:0 picture: full-size luma, quarter-size chroma, limited range.
#pragma once

#include <cstdint>
#include <vector>

namespace pylk {

struct I420Frame {
    std::vector<std::uint8_t> y;  // width × height, stride width
    std::vector<std::uint8_t> u;  // ceil(width / 2) × ceil(height / 2), stride ceil(width / 2)
    std::vector<std::uint8_t> v;  // as u
    std::uint64_t width = 0;

    std::uint64_t height() const { return width == 0 ? 0 : y.size() / width; }
    std::uint64_t chroma_width() const { return (width + 1) / 2; }
};

// A black picture (Y 16, U and V 128) of the given size.
I420Frame blank_frame(std::uint64_t width, std::uint64_t height);

}  // namespace pylk
