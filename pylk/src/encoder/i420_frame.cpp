#include "encoder/i420_frame.h"

namespace pylk {

I420Frame blank_frame(std::uint64_t width, std::uint64_t height) {
    std::uint64_t chroma = ((width + 1) / 2) * ((height + 1) / 2);
    I420Frame frame;
    frame.y.assign(width * height, 16);
    frame.u.assign(chroma, 128);
    frame.v.assign(chroma, 128);
    frame.width = width;
    return frame;
}

}  // namespace pylk
