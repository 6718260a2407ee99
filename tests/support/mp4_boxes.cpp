#include "support/mp4_boxes.h"

#include <fmt/format.h>

#include <functional>
#include <numeric>
#include <set>
#include <stdexcept>

namespace test_support {
namespace {

struct Fail : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    if (at + 4 > b.size()) throw Fail(fmt::format("read past a box at {}", at));
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    if (at + 2 > b.size()) throw Fail(fmt::format("read past a box at {}", at));
    return std::uint16_t(b[at] << 8 | b[at + 1]);
}

struct Box {
    std::string type;
    std::size_t start = 0;  // of the header, in the file
    std::span<const std::uint8_t> payload;
};

// The boxes that exactly fill `data` (which starts at file position `base`).
std::vector<Box> children(std::span<const std::uint8_t> data, std::size_t base) {
    std::vector<Box> boxes;
    std::size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < 8) throw Fail(fmt::format("{} stray bytes at {}", data.size() - at, base + at));
        const std::uint32_t size = u32(data, at);
        if (size < 8 || size > data.size() - at)
            throw Fail(fmt::format("box at {} has size {} with {} bytes left", base + at, size, data.size() - at));
        boxes.push_back({std::string(reinterpret_cast<const char*>(data.data() + at + 4), 4), base + at,
                         data.subspan(at + 8, size - 8)});
        at += size;
    }
    return boxes;
}

const Box& only(const std::vector<Box>& boxes, const std::string& type) {
    const Box* found = nullptr;
    for (const auto& b : boxes) {
        if (b.type != type) continue;
        if (found) throw Fail("two " + type + " boxes");
        found = &b;
    }
    if (!found) throw Fail("no " + type + " box");
    return *found;
}

std::vector<Box> inside(const Box& box) { return children(box.payload, box.start + 8); }

Mp4Summary walk(std::span<const std::uint8_t> file) {
    Mp4Summary s;
    auto top = children(file, 0);
    for (const auto& b : top) s.top.push_back(b.type);
    if (s.top != std::vector<std::string>{"ftyp", "moov", "mdat"})
        throw Fail(fmt::format("top-level boxes {}", fmt::join(s.top, ",")));
    const Box& mdat = top[2];
    s.mdat_payload = mdat.start + 8;
    s.mdat_size = mdat.payload.size();

    auto moov = inside(top[1]);
    const auto& mvhd = only(moov, "mvhd").payload;
    s.timescale = u32(mvhd, 12);
    s.mvhd_duration = u32(mvhd, 16);
    auto trak = inside(only(moov, "trak"));
    const auto& tkhd = only(trak, "tkhd").payload;
    s.tkhd_duration = u32(tkhd, 4 + 16);
    s.width = u32(tkhd, 4 + 72) >> 16;
    s.height = u32(tkhd, 4 + 76) >> 16;
    auto mdia = inside(only(trak, "mdia"));
    s.mdhd_duration = u32(only(mdia, "mdhd").payload, 16);
    auto minf = inside(only(mdia, "minf"));
    auto dinf = inside(only(minf, "dinf"));
    only(dinf, "dref");
    auto stbl = inside(only(minf, "stbl"));

    const Box& stsd = only(stbl, "stsd");
    if (u32(stsd.payload, 4) != 1) throw Fail("stsd entry count");
    auto entries = children(stsd.payload.subspan(8), stsd.start + 16);
    const Box& avc1 = only(entries, "avc1");
    s.avc1_width = u16(avc1.payload, 24);
    s.avc1_height = u16(avc1.payload, 26);
    auto avc1_children = children(avc1.payload.subspan(78), avc1.start + 8 + 78);
    const auto& avcc = only(avc1_children, "avcC").payload;
    s.avcc.assign(avcc.begin(), avcc.end());

    const auto& stts = only(stbl, "stts").payload;
    for (std::uint32_t i = 0, n = u32(stts, 4); i < n; ++i)
        s.stts.emplace_back(u32(stts, 8 + i * 8), u32(stts, 12 + i * 8));
    const auto& stss = only(stbl, "stss").payload;
    for (std::uint32_t i = 0, n = u32(stss, 4); i < n; ++i) s.stss.push_back(u32(stss, 8 + i * 4));
    const auto& stsz = only(stbl, "stsz").payload;
    const std::uint32_t samples = u32(stsz, 8);
    for (std::uint32_t i = 0; i < samples; ++i) s.sizes.push_back(u32(stsz, 12 + i * 4));
    if (stsz.size() != 12 + std::size_t(samples) * 4) throw Fail("stsz holds more than its sizes");
    const auto& stco = only(stbl, "stco").payload;
    if (u32(stco, 4) != 1) throw Fail("stco entry count");
    s.chunk_offset = u32(stco, 8);
    const auto& stsc = only(stbl, "stsc").payload;
    if (u32(stsc, 4) != 1 || u32(stsc, 8) != 1 || u32(stsc, 12) != samples) throw Fail("stsc is not one chunk");

    std::uint64_t duration = 0, counted = 0;
    for (auto [count, delta] : s.stts) {
        duration += std::uint64_t(count) * delta;
        counted += count;
    }
    if (counted != samples) throw Fail(fmt::format("stts counts {} samples, stsz {}", counted, samples));
    if (duration != s.mvhd_duration || duration != s.tkhd_duration || duration != s.mdhd_duration)
        throw Fail(fmt::format("stts sums to {}, mvhd {}, tkhd {}, mdhd {}", duration, s.mvhd_duration, s.tkhd_duration,
                               s.mdhd_duration));
    const std::uint64_t bytes = std::accumulate(s.sizes.begin(), s.sizes.end(), std::uint64_t{0});
    if (bytes != s.mdat_size) throw Fail(fmt::format("samples hold {} bytes, mdat {}", bytes, s.mdat_size));
    if (s.chunk_offset != s.mdat_payload)
        throw Fail(fmt::format("chunk offset {}, first sample byte at {}", s.chunk_offset, s.mdat_payload));
    std::uint32_t previous = 0;
    for (auto k : s.stss) {
        if (k <= previous || k > samples) throw Fail(fmt::format("stss lists sample {}", k));
        previous = k;
    }
    return s;
}

}  // namespace

Mp4Walk walk_mp4(std::span<const std::uint8_t> file) {
    Mp4Walk result;
    try {
        result.summary = walk(file);
    } catch (const Fail& e) {
        result.error = e.what();
    }
    return result;
}

std::vector<std::vector<std::vector<std::uint8_t>>> mp4_samples(std::span<const std::uint8_t> file,
                                                                const Mp4Summary& summary) {
    std::vector<std::vector<std::vector<std::uint8_t>>> samples;
    std::size_t at = summary.chunk_offset;
    for (auto size : summary.sizes) {
        auto& units = samples.emplace_back();
        const std::size_t end = at + size;
        while (at + 4 <= end) {
            const std::uint32_t length = u32(file, at);
            at += 4;
            units.emplace_back(file.begin() + at, file.begin() + std::min(at + length, end));
            at += length;
        }
        at = end;
    }
    return samples;
}

}  // namespace test_support
