// Reads a ZIP archive front to back as it comes off a pipe, without seeking and
// without keeping it: each entry's data is inflated or counted and its CRC-32 taken as
// it passes, then checked against the entry's data descriptor; the central directory,
// the ZIP64 end records and the end record are checked against what passed. A fault
// throws, naming the offset.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zip_stream {

constexpr std::uint64_t max32 = 0xFFFFFFFFu;

struct Entry {
    std::string name;
    std::uint64_t offset = 0;  // of its local header
    std::uint16_t version = 0, flags = 0, method = 0;
    std::uint32_t dos_time = 0;
    bool zip64_local = false;  // the local header carries ZIP64 sizes
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0, size = 0;
    // From the central directory.
    bool zip64_central = false;
    std::uint32_t mode = 0;
};

struct Archive {
    std::vector<Entry> entries;
    std::uint64_t central_offset = 0, central_size = 0;
    std::optional<std::uint64_t> zip64_end_offset;  // where the ZIP64 end record begins
    std::uint64_t size = 0;                         // bytes read in all
};

class Reader {
public:
    // Stored entries announce no length before their data: `stored_sizes` gives it.
    Reader(std::FILE* in, std::map<std::string, std::uint64_t> stored_sizes)
        : in_(in), stored_sizes_(std::move(stored_sizes)), buffer_(1 << 20) {}

    Archive read() {
        Archive archive;
        for (;;) {
            const std::uint64_t at = offset_;
            const std::uint32_t signature = u32();
            if (signature == 0x04034b50) {
                archive.entries.push_back(local_entry(at));
            } else if (signature == 0x02014b50) {
                archive.central_offset = at;
                central(archive, at);
                break;
            } else {
                fail(at, "a local header or the central directory expected");
            }
        }
        for (;;) {
            const std::uint64_t at = offset_;
            const std::uint32_t signature = u32();
            if (signature == 0x02014b50) {
                central(archive, at);
            } else if (signature == 0x06064b50) {
                archive.central_size = at - archive.central_offset;
                archive.zip64_end_offset = at;
                zip64_end(archive, at);
            } else if (signature == 0x06054b50) {
                if (!archive.zip64_end_offset) archive.central_size = at - archive.central_offset;
                end(archive, at);
                break;
            } else {
                fail(at, "a central header or an end record expected");
            }
        }
        if (fill()) fail(offset_, "bytes after the end record");
        archive.size = offset_;
        if (next_central_ != archive.entries.size()) fail(offset_, "entries missing from the central directory");
        return archive;
    }

private:
    [[noreturn]] static void fail(std::uint64_t at, const std::string& what) {
        throw std::runtime_error("at " + std::to_string(at) + ": " + what);
    }
    static void expect(bool ok, std::uint64_t at, const std::string& what) {
        if (!ok) fail(at, what);
    }

    // Makes bytes available; false at the stream's end.
    bool fill() {
        if (pos_ < end_) return true;
        pos_ = 0;
        end_ = std::fread(buffer_.data(), 1, buffer_.size(), in_);
        return end_ > 0;
    }
    std::string take(std::size_t n) {
        std::string out;
        while (out.size() < n) {
            if (!fill()) fail(offset_, "the archive ends early");
            const std::size_t k = std::min(n - out.size(), end_ - pos_);
            out.append(buffer_.data() + pos_, k);
            pos_ += k;
            offset_ += k;
        }
        return out;
    }
    static std::uint64_t le(const std::string& b, std::size_t at, int bytes) {
        std::uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
        return v;
    }
    std::uint32_t u32() { return static_cast<std::uint32_t>(le(take(4), 0, 4)); }

    Entry local_entry(std::uint64_t at) {
        const std::string h = take(26);
        Entry e;
        e.offset = at;
        e.version = static_cast<std::uint16_t>(le(h, 0, 2));
        e.flags = static_cast<std::uint16_t>(le(h, 2, 2));
        e.method = static_cast<std::uint16_t>(le(h, 4, 2));
        e.dos_time = static_cast<std::uint32_t>(le(h, 6, 4));
        e.name = take(le(h, 22, 2));
        const std::string extra = take(le(h, 24, 2));
        e.zip64_local = !extra.empty();
        if (e.zip64_local) {
            expect(extra.size() == 20 && le(extra, 0, 2) == 1 && le(extra, 2, 2) == 16, at, e.name + ": ZIP64 field");
            expect(le(h, 14, 4) == max32 && le(h, 18, 4) == max32, at, e.name + ": sizes not left to the ZIP64 field");
        }
        expect(e.version == (e.zip64_local ? 45 : 20), at, e.name + ": version needed");
        expect(e.flags & (1u << 11), at, e.name + ": UTF-8 flag");
        if (!(e.flags & (1u << 3))) {  // a folder: no data, no descriptor
            expect(e.name.ends_with("/") && le(h, 10, 4) == 0 && le(h, 14, 4) == 0 && le(h, 18, 4) == 0, at,
                   e.name + ": an entry without descriptor must be an empty folder");
            return e;
        }
        const std::uint64_t data_at = offset_;
        if (e.method == 0) {
            auto known = stored_sizes_.find(e.name);
            expect(known != stored_sizes_.end(), at, e.name + ": stored, of no known length");
            stored(e, known->second);
        } else {
            expect(e.method == 8, at, e.name + ": method");
            inflated(e);
        }
        e.compressed = offset_ - data_at;
        const std::uint64_t d_at = offset_;
        expect(u32() == 0x08074b50, d_at, e.name + ": data descriptor signature");
        const std::string d = take(e.zip64_local ? 20 : 12);
        const int width = e.zip64_local ? 8 : 4;
        expect(le(d, 0, 4) == e.crc, d_at, e.name + ": CRC-32 differs from the data's");
        expect(le(d, 4, width) == e.compressed, d_at, e.name + ": compressed size");
        expect(le(d, 4 + width, width) == e.size, d_at, e.name + ": size");
        return e;
    }

    void stored(Entry& e, std::uint64_t length) {
        uLong crc = crc32(0, nullptr, 0);
        for (std::uint64_t left = length; left > 0;) {
            if (!fill()) fail(offset_, e.name + ": the data ends early");
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, end_ - pos_));
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer_.data() + pos_), static_cast<uInt>(k));
            pos_ += k;
            offset_ += k;
            left -= k;
        }
        e.crc = static_cast<std::uint32_t>(crc);
        e.size = length;
    }

    // Inflates up to the deflate stream's end; what follows it stays in the buffer.
    void inflated(Entry& e) {
        z_stream z{};
        expect(inflateInit2(&z, -15) == Z_OK, offset_, "inflateInit2");
        std::vector<unsigned char> out(1 << 20);
        uLong crc = crc32(0, nullptr, 0);
        int rc = Z_OK;
        while (rc != Z_STREAM_END) {
            if (!fill()) {
                inflateEnd(&z);
                fail(offset_, e.name + ": the data ends early");
            }
            z.next_in = reinterpret_cast<Bytef*>(buffer_.data() + pos_);
            z.avail_in = static_cast<uInt>(end_ - pos_);
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                rc = inflate(&z, Z_NO_FLUSH);
                if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                    inflateEnd(&z);
                    fail(offset_, e.name + ": not a deflate stream");
                }
                const std::size_t n = out.size() - z.avail_out;
                crc = crc32(crc, out.data(), static_cast<uInt>(n));
                e.size += n;
            } while (rc != Z_STREAM_END && z.avail_out == 0);
            const std::size_t used = (end_ - pos_) - z.avail_in;
            pos_ += used;
            offset_ += used;
        }
        inflateEnd(&z);
        e.crc = static_cast<std::uint32_t>(crc);
    }

    void central(Archive& archive, std::uint64_t at) {
        const std::string h = take(42);
        expect(next_central_ < archive.entries.size(), at, "more central headers than entries");
        Entry& e = archive.entries[next_central_++];
        const std::string name = take(le(h, 24, 2));
        const std::string extra = take(le(h, 26, 2));
        take(le(h, 28, 2));  // comment
        expect(name == e.name, at, name + ": central header out of order (" + e.name + " expected)");
        expect(le(h, 0, 2) == ((3u << 8) | 45u), at, name + ": made by");
        expect(le(h, 4, 2) == e.flags && le(h, 6, 2) == e.method && le(h, 8, 4) == e.dos_time, at,
               name + ": flags, method or time differ from the local header");
        expect(le(h, 12, 4) == e.crc, at, name + ": CRC-32");
        e.mode = static_cast<std::uint32_t>(le(h, 34, 4) >> 16);
        // The ZIP64 field holds, in this order, what does not fit its 32-bit place.
        std::size_t x = 0;
        e.zip64_central = !extra.empty();
        if (e.zip64_central) {
            expect(le(extra, 0, 2) == 1 && le(extra, 2, 2) + 4 == extra.size(), at, name + ": ZIP64 field");
            x = 4;
        }
        auto field = [&](std::size_t place, std::uint64_t value, const char* what) {
            const std::uint64_t small = le(h, place, 4);
            if (small != max32) {
                expect(small == value, at, name + ": " + what);
                return;
            }
            expect(x + 8 <= extra.size() && le(extra, x, 8) == value, at, name + ": ZIP64 " + what);
            x += 8;
        };
        const bool big_size = e.zip64_local || e.size >= max32 || e.compressed >= max32;
        expect((le(h, 20, 4) == max32) == big_size, at, name + ": size in its 32-bit place");
        field(20, e.size, "size");
        field(16, e.compressed, "compressed size");
        expect((le(h, 38, 4) == max32) == (e.offset >= max32), at, name + ": offset in its 32-bit place");
        field(38, e.offset, "local header offset");
        expect(x == extra.size(), at, name + ": ZIP64 field longer than what it holds");
        expect(le(h, 2, 2) == (e.zip64_central ? 45 : 20), at, name + ": version needed");
    }

    void zip64_end(Archive& archive, std::uint64_t at) {
        const std::string r = take(52);
        const std::uint64_t count = archive.entries.size();
        expect(le(r, 0, 8) == 44 && le(r, 8, 2) == ((3u << 8) | 45u) && le(r, 10, 2) == 45, at, "ZIP64 end record");
        expect(le(r, 20, 8) == count && le(r, 28, 8) == count, at, "ZIP64 end record: entry count");
        expect(le(r, 36, 8) == archive.central_size, at, "ZIP64 end record: central directory size");
        expect(le(r, 44, 8) == archive.central_offset, at, "ZIP64 end record: central directory offset");
        const std::uint64_t l_at = offset_;
        expect(u32() == 0x07064b50, l_at, "ZIP64 end locator signature");
        const std::string l = take(16);
        expect(le(l, 4, 8) == at && le(l, 12, 4) == 1, l_at, "ZIP64 end locator");
    }

    void end(const Archive& archive, std::uint64_t at) {
        const std::string r = take(18);
        const std::uint64_t count = archive.entries.size();
        auto clamp16 = [](std::uint64_t v) { return v >= 0xFFFF ? 0xFFFFu : v; };
        auto clamp32 = [](std::uint64_t v) { return v >= max32 ? max32 : v; };
        expect(le(r, 4, 2) == clamp16(count) && le(r, 6, 2) == clamp16(count), at, "end record: entry count");
        expect(le(r, 8, 4) == clamp32(archive.central_size), at, "end record: central directory size");
        expect(le(r, 12, 4) == clamp32(archive.central_offset), at, "end record: central directory offset");
        expect(le(r, 16, 2) == 0, at, "end record: comment");
    }

    std::FILE* in_;
    std::map<std::string, std::uint64_t> stored_sizes_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0, end_ = 0;
    std::uint64_t offset_ = 0;
    std::size_t next_central_ = 0;
};

}  // namespace zip_stream
