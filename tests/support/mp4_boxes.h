// A small MP4 box walker for tests: reads what pylk's writer puts in a file and
// checks that it holds together.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct Mp4Summary {
    std::vector<std::string> top;  // top-level box types, in order
    std::uint32_t mvhd_duration = 0, tkhd_duration = 0, mdhd_duration = 0, timescale = 0;
    std::uint32_t width = 0, height = 0;  // from tkhd (16.16 → whole)
    std::uint16_t avc1_width = 0, avc1_height = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;  // (count, delta)
    std::vector<std::uint32_t> stss, sizes;
    std::vector<std::uint8_t> avcc;  // the avcC payload
    std::uint32_t chunk_offset = 0;
    std::uint64_t mdat_payload = 0;  // file position of the first sample byte
    std::uint64_t mdat_size = 0;     // payload bytes
};

// The summary, or the first thing that does not hold as `error`: box sizes add up;
// ftyp, moov, mdat in that order; the stts durations sum to the mvhd, tkhd and mdhd
// durations; one stsz size per sample, summing to the mdat payload; stss and avcC
// present; the one chunk offset is the first byte after the mdat header.
struct Mp4Walk {
    Mp4Summary summary;
    std::string error;  // empty when it holds together
};
Mp4Walk walk_mp4(std::span<const std::uint8_t> file);

// The samples of a walked file, each split into its NAL units (length prefixes removed).
std::vector<std::vector<std::vector<std::uint8_t>>> mp4_samples(std::span<const std::uint8_t> file,
                                                                const Mp4Summary& summary);

}  // namespace test_support
