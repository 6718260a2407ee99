#include "mp4/mux.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>

namespace pylk {
namespace {

constexpr std::uint32_t timescale = 1000;
constexpr std::uint64_t last_sample_min_ms = 17;
constexpr std::uint64_t mdat_header = 8;
constexpr std::uint32_t ftyp_size = 32;

std::uint8_t nal_type(std::span<const std::uint8_t> unit) { return unit[0] & 0x1F; }

// Appends big-endian integers and byte runs to a payload.
class Writer {
public:
    Writer& u8(std::uint8_t v) {
        out_.push_back(v);
        return *this;
    }
    Writer& u16(std::uint16_t v) { return u8(std::uint8_t(v >> 8)).u8(std::uint8_t(v)); }
    Writer& u32(std::uint32_t v) { return u16(std::uint16_t(v >> 16)).u16(std::uint16_t(v)); }
    Writer& zeros(std::size_t n) {
        out_.insert(out_.end(), n, 0);
        return *this;
    }
    Writer& bytes(std::span<const std::uint8_t> b) {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    Writer& text(std::string_view t) {
        out_.insert(out_.end(), t.begin(), t.end());
        return *this;
    }
    Writer& matrix() {
        for (std::uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) u32(v);
        return *this;
    }
    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
};

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Bytes out;
    std::size_t size = 0;
    for (auto p : parts) size += p.size();
    out.reserve(size);
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void put_u32(std::uint8_t* at, std::uint32_t v) {
    at[0] = std::uint8_t(v >> 24);
    at[1] = std::uint8_t(v >> 16);
    at[2] = std::uint8_t(v >> 8);
    at[3] = std::uint8_t(v);
}

Bytes avcc(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) {
    Writer w;
    w.u8(1).u8(sps[1]).u8(sps[2]).u8(sps[3]).u8(0xFF).u8(0xE1);
    w.u16(std::uint16_t(sps.size())).bytes(sps);
    w.u8(1).u16(std::uint16_t(pps.size())).bytes(pps);
    const std::uint8_t profile = sps[1];
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) w.u8(0xFD).u8(0xF8).u8(0xF8).u8(0x00);
    return write_box_header("avcC", w.take());
}

Bytes stsd(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> sps,
           std::span<const std::uint8_t> pps) {
    Writer entry;
    entry.zeros(6).u16(1).zeros(16).u16(std::uint16_t(width)).u16(std::uint16_t(height));
    entry.u32(0x480000).u32(0x480000).u32(0).u16(1).zeros(32).u16(0x0018).u16(0xFFFF);
    entry.bytes(avcc(sps, pps));
    Writer body;
    body.u32(1).bytes(write_box_header("avc1", entry.take()));
    return write_full_box("stsd", 0, body.take());
}

// A full box whose payload is an entry count and then the values.
Bytes counted_table(std::string_view type, std::uint32_t count, std::span<const std::uint32_t> values) {
    Writer w;
    w.u32(count).bytes(write_u32_table(values));
    return write_full_box(type, 0, w.take());
}

struct Samples {
    std::vector<std::vector<std::span<const std::uint8_t>>> units;  // kept units, per frame
    std::vector<std::uint32_t> sizes, sync;
    std::vector<std::uint32_t> stts;  // count, delta pairs
    std::uint64_t total = 0;
    std::uint32_t duration = 0;
};

Samples collect_samples(std::span<const RecordedFrame> frames, std::uint64_t end_ms) {
    Samples s;
    s.units.resize(frames.size());
    s.sizes.reserve(frames.size());
    std::uint64_t previous_delta = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::uint64_t size = 0;
        for (auto unit : split_annexb(frames[i].data())) {
            const auto type = nal_type(unit);
            if (type == 7 || type == 8 || type == 9) continue;
            s.units[i].push_back(unit);
            size += 4 + unit.size();
        }
        s.total += size;
        // A sample larger than 4 GiB makes the whole file too large anyway.
        s.sizes.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(size, UINT32_MAX)));
        std::uint64_t delta;
        if (i + 1 < frames.size()) {
            const auto now = frames[i].time_ms, next = frames[i + 1].time_ms;
            delta = std::max<std::uint64_t>(next > now ? next - now : 0, 1);
        } else {
            delta = std::max(end_ms > frames[i].time_ms ? end_ms - frames[i].time_ms : 0, last_sample_min_ms);
        }
        const auto delta32 = static_cast<std::uint32_t>(delta);
        if (i > 0 && delta == previous_delta) {
            ++s.stts[s.stts.size() - 2];
        } else {
            s.stts.push_back(1);
            s.stts.push_back(delta32);
        }
        previous_delta = delta;
        s.duration += delta32;
        if (frames[i].keyframe) s.sync.push_back(static_cast<std::uint32_t>(i + 1));
    }
    return s;
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> data) {
    std::vector<std::span<const std::uint8_t>> units;
    if (data.size() <= 2) return units;
    std::optional<std::size_t> open;
    auto close = [&](std::size_t end) {
        std::size_t start = *open;
        while (end > start && data[end - 1] == 0) --end;
        if (end > start) units.push_back(data.subspan(start, end - start));
    };
    // Frames are large and start codes rare: look for the 0x01 that ends one.
    std::size_t i = 0;
    while (i + 3 <= data.size()) {
        const void* hit = std::memchr(data.data() + i + 2, 1, data.size() - (i + 2));
        if (!hit) break;
        const std::size_t one = static_cast<const std::uint8_t*>(hit) - data.data();
        if (data[one - 1] != 0 || data[one - 2] != 0) {
            i = one - 1;
            continue;
        }
        const std::size_t code = one - 2;
        if (open) close(code);
        open = code + 3;
        if (data.size() - (code + 3) < 3) break;
        i = code + 3;
    }
    if (open && *open < data.size()) units.push_back(data.subspan(*open));
    return units;
}

Bytes write_box_header(std::string_view type, std::span<const std::uint8_t> payload) {
    Writer w;
    w.u32(static_cast<std::uint32_t>(payload.size() + 8)).text(type.substr(0, 4));
    Bytes out = w.take();
    out.reserve(payload.size() + 8);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes write_full_box(std::string_view type, std::uint32_t flags, std::span<const std::uint8_t> payload) {
    Writer w;
    w.u32(flags & 0xFFFFFF).bytes(payload);
    return write_box_header(type, w.take());
}

Bytes write_u32_table(std::span<const std::uint32_t> values) {
    Bytes out(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i) put_u32(out.data() + i * 4, values[i]);
    return out;
}

common::Result<Bytes> mux_mp4(std::span<const RecordedFrame> frames, std::uint32_t width, std::uint32_t height,
                              std::uint64_t end_ms) {
    if (frames.empty()) return common::make_error("no frames were recorded");
    if (!frames[0].keyframe) return common::make_error("recording doesn't start with a keyframe");
    std::span<const std::uint8_t> sps, pps;
    for (auto unit : split_annexb(frames[0].data())) {
        if (nal_type(unit) == 7 && sps.empty()) sps = unit;
        if (nal_type(unit) == 8 && pps.empty()) pps = unit;
    }
    if (sps.empty()) return common::make_error("keyframe without SPS");
    if (pps.empty()) return common::make_error("keyframe without PPS");
    if (sps.size() < 4) return common::make_error("bad SPS");

    Samples s = collect_samples(frames, end_ms);
    if (s.total + mdat_header > UINT32_MAX) return common::make_error("recording too large");
    const auto n = static_cast<std::uint32_t>(frames.size());

    Writer ftyp;
    ftyp.text("isom").u32(512).text("isom").text("iso2").text("avc1").text("mp41");
    const Bytes ftyp_box = write_box_header("ftyp", ftyp.take());

    Writer mvhd;
    mvhd.u32(0).u32(0).u32(timescale).u32(s.duration).u32(0x10000).u16(0x0100).u16(0).zeros(8).matrix();
    mvhd.zeros(24).u32(2);
    Writer tkhd;
    tkhd.u32(0).u32(0).u32(1).u32(0).u32(s.duration).zeros(8).u16(0).u16(0).u16(0).u16(0).matrix();
    tkhd.u32(width << 16).u32(height << 16);
    Writer mdhd;
    mdhd.u32(0).u32(0).u32(timescale).u32(s.duration).u16(0x55C4).u16(0);
    Writer hdlr;
    hdlr.u32(0).text("vide").zeros(12).text("pylk").u8(0);

    Writer stsz;
    stsz.u32(0).u32(n).bytes(write_u32_table(s.sizes));
    Writer stsc;
    stsc.u32(1).u32(1).u32(n).u32(1);
    Writer stco;
    stco.u32(1).u32(0);
    const Bytes stbl =
        write_box_header("stbl", concat({stsd(width, height, sps, pps),
                                         counted_table("stts", static_cast<std::uint32_t>(s.stts.size() / 2), s.stts),
                                         counted_table("stss", static_cast<std::uint32_t>(s.sync.size()), s.sync),
                                         write_full_box("stsz", 0, stsz.take()), write_full_box("stsc", 0, stsc.take()),
                                         write_full_box("stco", 0, stco.take())}));
    Writer dref;
    dref.u32(1).bytes(write_full_box("url ", 1, {}));
    const Bytes dinf = write_box_header("dinf", write_full_box("dref", 0, dref.take()));
    const Bytes minf = write_box_header("minf", concat({write_full_box("vmhd", 1, Bytes(8)), dinf, stbl}));
    const Bytes mdia = write_box_header(
        "mdia", concat({write_full_box("mdhd", 0, mdhd.take()), write_full_box("hdlr", 0, hdlr.take()), minf}));
    const Bytes trak = write_box_header("trak", concat({write_full_box("tkhd", 3, tkhd.take()), mdia}));
    Bytes moov = write_box_header("moov", concat({write_full_box("mvhd", 0, mvhd.take()), trak}));
    // "stco" ends every enclosing box, so its one offset is the last word of "moov".
    put_u32(moov.data() + moov.size() - 4, static_cast<std::uint32_t>(ftyp_size + moov.size() + mdat_header));

    Bytes out;
    out.reserve(ftyp_box.size() + moov.size() + mdat_header + s.total);
    out.insert(out.end(), ftyp_box.begin(), ftyp_box.end());
    out.insert(out.end(), moov.begin(), moov.end());
    Writer mdat;
    mdat.u32(static_cast<std::uint32_t>(s.total + mdat_header)).text("mdat");
    const Bytes mdat_box = mdat.take();
    out.insert(out.end(), mdat_box.begin(), mdat_box.end());
    for (const auto& units : s.units) {
        for (auto unit : units) {
            std::uint8_t length[4];
            put_u32(length, static_cast<std::uint32_t>(unit.size()));
            out.insert(out.end(), length, length + 4);
            out.insert(out.end(), unit.begin(), unit.end());
        }
    }
    return out;
}

}  // namespace pylk
