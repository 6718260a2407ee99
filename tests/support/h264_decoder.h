// A real H.264 decoder (libavcodec) for tests: feeds Annex-B access units, returns
// the decoded pictures as I420 planes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace test_support {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y, u, v;  // tightly packed; chroma (width + 1) / 2 wide
    bool key = false;
};

class H264Decoder {
public:
    H264Decoder();
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // Decodes one access unit (or several back to back). Pictures come out without
    // delay for streams without reordering. Fails with the decoder's error text.
    std::vector<Picture> decode(std::span<const std::uint8_t> annexb, std::string* error = nullptr);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Peak signal-to-noise ratio of two 8-bit planes, in dB (99 when identical).
double psnr(const std::uint8_t* a, std::size_t a_stride, const std::uint8_t* b, std::size_t b_stride, std::size_t width,
            std::size_t height);

// The NAL unit types (5 IDR, 7 SPS, 8 PPS, ...) of an Annex-B byte stream, in order.
std::vector<int> nal_types(std::span<const std::uint8_t> annexb);

}  // namespace test_support
