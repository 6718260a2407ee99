#include "files/zip_writer.h"

#include <zlib.h>

#include <chrono>
#include <memory>

namespace pylk::files {
namespace {

constexpr std::uint32_t max32 = 0xFFFFFFFFu;
constexpr std::uint16_t flag_descriptor = 1u << 3;
constexpr std::uint16_t flag_utf8 = 1u << 11;
constexpr std::uint16_t made_by_unix = (3u << 8) | 45u;
constexpr std::size_t read_size = 64 * 1024;

void le16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void le32(std::string& out, std::uint32_t v) {
    le16(out, v & 0xFFFF);
    le16(out, v >> 16);
}
void le64(std::string& out, std::uint64_t v) {
    le32(out, static_cast<std::uint32_t>(v & max32));
    le32(out, static_cast<std::uint32_t>(v >> 32));
}
std::uint32_t clamp32(std::uint64_t v) { return v >= max32 ? max32 : static_cast<std::uint32_t>(v); }

struct Deflater {
    z_stream z{};
    bool ready = false;
    Deflater() { ready = deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~Deflater() {
        if (ready) deflateEnd(&z);
    }
};

}  // namespace

std::uint32_t dos_date_time(std::int64_t mtime_ms) {
    using namespace std::chrono;
    constexpr std::uint32_t epoch = (1u << 5 | 1u) << 16;  // 1980-01-01 00:00:00
    sys_time<milliseconds> t{milliseconds(mtime_ms)};
    auto day = floor<days>(t);
    year_month_day ymd{day};
    int y = static_cast<int>(ymd.year());
    if (y < 1980 || y > 2107) return epoch;
    hh_mm_ss hms{floor<seconds>(t - day)};
    std::uint32_t date = static_cast<std::uint32_t>(y - 1980) << 9 | static_cast<unsigned>(ymd.month()) << 5 |
                         static_cast<unsigned>(ymd.day());
    std::uint32_t time = static_cast<std::uint32_t>(hms.hours().count()) << 11 |
                         static_cast<std::uint32_t>(hms.minutes().count()) << 5 |
                         static_cast<std::uint32_t>(hms.seconds().count()) / 2;
    return date << 16 | time;
}

bool needs_zip64(std::uint64_t length, bool stored) {
    if (stored) return length >= max32;
    // Level 1 deflate can grow incompressible data a little; past this length its output
    // might no longer fit 32 bits, so the header must allow 64-bit sizes.
    return length + length / 256 + 64 >= max32;
}

common::Result<void> ZipWriter::put(const void* data, std::size_t size) {
    if (size == 0) return {};
    auto r = sink_.write(data, size);
    if (r) offset_ += size;
    return r;
}
common::Result<void> ZipWriter::put(const std::string& bytes) { return put(bytes.data(), bytes.size()); }

common::Result<void> ZipWriter::add_folder(const std::string& name) {
    Central c;
    c.name = name;
    c.dos_time = dos_date_time(315532800000);  // 1980-01-01 00:00:00 UTC
    c.offset = offset_;
    c.flags = flag_utf8;
    c.mode = 0040755;
    std::string h;
    le32(h, 0x04034b50);
    le16(h, 20);
    le16(h, c.flags);
    le16(h, 0);
    le32(h, c.dos_time);
    le32(h, 0);
    le32(h, 0);
    le32(h, 0);
    le16(h, static_cast<std::uint32_t>(name.size()));
    le16(h, 0);
    h += name;
    if (auto r = put(h); !r) return r;
    entries_.push_back(std::move(c));
    return {};
}

common::Result<void> ZipWriter::add_file(const std::string& name, std::int64_t mtime_ms, bool stored,
                                         std::uint64_t length, const Reader& read) {
    Central c;
    c.name = name;
    c.dos_time = dos_date_time(mtime_ms);
    c.offset = offset_;
    c.flags = flag_utf8 | flag_descriptor;
    c.method = stored ? 0 : 8;
    c.mode = 0100644;
    c.zip64_local = needs_zip64(length, stored);

    std::string h;
    le32(h, 0x04034b50);
    le16(h, c.zip64_local ? 45 : 20);
    le16(h, c.flags);
    le16(h, c.method);
    le32(h, c.dos_time);
    le32(h, 0);
    le32(h, c.zip64_local ? max32 : 0);
    le32(h, c.zip64_local ? max32 : 0);
    le16(h, static_cast<std::uint32_t>(name.size()));
    le16(h, c.zip64_local ? 20 : 0);
    h += name;
    if (c.zip64_local) {
        le16(h, 0x0001);
        le16(h, 16);
        le64(h, 0);
        le64(h, 0);
    }
    if (auto r = put(h); !r) return r;

    std::unique_ptr<Deflater> deflater;
    if (!stored) {
        deflater = std::make_unique<Deflater>();
        if (!deflater->ready) return common::make_error("cannot start the compressor");
    }
    std::vector<unsigned char> in(read_size);
    std::vector<unsigned char> out(stored ? 0 : read_size + read_size / 2);
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    std::uint64_t done = 0, compressed = 0;

    // Runs the compressor until it has taken all input (and, at the end, written its
    // last block).
    auto deflate_out = [&](int flush) -> common::Result<void> {
        auto& z = deflater->z;
        for (;;) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            int rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) return common::make_error("the compressor failed");
            std::size_t n = out.size() - z.avail_out;
            if (auto r = put(out.data(), n); !r) return r;
            compressed += n;
            if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) return {};
        }
    };

    while (done < length) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(read_size, length - done));
        auto got = read(in.data(), want);
        if (!got) return common::make_error("reading " + name + ": " + got.error());
        if (*got == 0) return common::make_error("reading " + name + ": the file became shorter while it was read");
        std::size_t n = *got;
        crc = static_cast<std::uint32_t>(crc32(crc, in.data(), static_cast<uInt>(n)));
        done += n;
        if (stored) {
            if (auto r = put(in.data(), n); !r) return r;
            compressed += n;
        } else {
            deflater->z.next_in = in.data();
            deflater->z.avail_in = static_cast<uInt>(n);
            if (auto r = deflate_out(Z_NO_FLUSH); !r) return r;
        }
    }
    if (!stored) {
        deflater->z.next_in = nullptr;
        deflater->z.avail_in = 0;
        if (auto r = deflate_out(Z_FINISH); !r) return r;
    }
    if (!c.zip64_local && (compressed >= max32 || done >= max32))
        return common::make_error("entry " + name + " outgrew its 32-bit header");

    c.crc = crc;
    c.compressed = compressed;
    c.size = done;
    std::string d;
    le32(d, 0x08074b50);
    le32(d, crc);
    if (c.zip64_local) {
        le64(d, compressed);
        le64(d, done);
    } else {
        le32(d, static_cast<std::uint32_t>(compressed));
        le32(d, static_cast<std::uint32_t>(done));
    }
    if (auto r = put(d); !r) return r;
    entries_.push_back(std::move(c));
    return {};
}

common::Result<void> ZipWriter::finish() {
    const std::uint64_t cd_start = offset_;
    bool any_zip64 = false;
    for (const auto& c : entries_) {
        const bool big_size = c.zip64_local || c.size >= max32 || c.compressed >= max32;
        const bool big_offset = c.offset >= max32;
        std::string extra;
        if (big_size) {
            le64(extra, c.size);
            le64(extra, c.compressed);
        }
        if (big_offset) le64(extra, c.offset);
        std::string x;
        if (!extra.empty()) {
            le16(x, 0x0001);
            le16(x, static_cast<std::uint32_t>(extra.size()));
            x += extra;
        }
        const bool zip64 = big_size || big_offset;
        any_zip64 = any_zip64 || zip64;
        std::string h;
        le32(h, 0x02014b50);
        le16(h, made_by_unix);
        le16(h, zip64 ? 45 : 20);
        le16(h, c.flags);
        le16(h, c.method);
        le32(h, c.dos_time);
        le32(h, c.crc);
        le32(h, big_size ? max32 : static_cast<std::uint32_t>(c.compressed));
        le32(h, big_size ? max32 : static_cast<std::uint32_t>(c.size));
        le16(h, static_cast<std::uint32_t>(c.name.size()));
        le16(h, static_cast<std::uint32_t>(x.size()));
        le16(h, 0);
        le16(h, 0);
        le16(h, 0);
        le32(h, c.mode << 16 | ((c.mode & 0040000) ? 0x10u : 0u));
        le32(h, big_offset ? max32 : static_cast<std::uint32_t>(c.offset));
        h += c.name;
        h += x;
        if (auto r = put(h); !r) return r;
    }
    const std::uint64_t cd_size = offset_ - cd_start;
    const std::uint64_t count = entries_.size();
    std::string e;
    if (any_zip64 || count >= 0xFFFF || cd_start >= max32 || cd_size >= max32) {
        const std::uint64_t record = offset_;
        le32(e, 0x06064b50);
        le64(e, 44);
        le16(e, made_by_unix);
        le16(e, 45);
        le32(e, 0);
        le32(e, 0);
        le64(e, count);
        le64(e, count);
        le64(e, cd_size);
        le64(e, cd_start);
        le32(e, 0x07064b50);
        le32(e, 0);
        le64(e, record);
        le32(e, 1);
    }
    le32(e, 0x06054b50);
    le16(e, 0);
    le16(e, 0);
    le16(e, count >= 0xFFFF ? 0xFFFF : static_cast<std::uint32_t>(count));
    le16(e, count >= 0xFFFF ? 0xFFFF : static_cast<std::uint32_t>(count));
    le32(e, clamp32(cd_size));
    le32(e, clamp32(cd_start));
    le16(e, 0);
    return put(e);
}

}  // namespace pylk::files
