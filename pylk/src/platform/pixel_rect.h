// A rectangle of a picture in pixels; right and bottom exclusive.
#pragma once

#include <cstdint>

namespace pylk::platform {

struct PixelRect {
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const PixelRect&) const = default;
};

}  // namespace pylk::platform
