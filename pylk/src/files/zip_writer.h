// A ZIP writer that never seeks back: every entry's sizes and checksum follow its data
// in a data descriptor, so an archive can go to the browser while it is written.
// ZIP64 records appear wherever a size, an offset or a count needs them.
#pragma once

#include "common/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pylk::files {

class ZipSink {
public:
    virtual ~ZipSink() = default;
    virtual common::Result<void> write(const void* data, std::size_t size) = 0;
};

// MS-DOS date and time (date in the high half) of a time in milliseconds since 1970
// UTC, rounded down to two seconds; 1980-01-01 00:00 outside 1980..2107.
std::uint32_t dos_date_time(std::int64_t mtime_ms);

// Entries of this length or more carry ZIP64 sizes in their local header.
bool needs_zip64(std::uint64_t length, bool stored);

class ZipWriter {
public:
    using Reader = std::function<common::Result<std::size_t>(void* data, std::size_t size)>;

    explicit ZipWriter(ZipSink& sink) : sink_(sink) {}

    // A folder entry: `name` ends with "/", mode 0o40755, dated 1980-01-01.
    common::Result<void> add_folder(const std::string& name);
    // A file entry (mode 0o100644) holding exactly `length` bytes taken from `read`: a
    // source that ends early fails the entry; bytes past `length` are not taken.
    common::Result<void> add_file(const std::string& name, std::int64_t mtime_ms, bool stored, std::uint64_t length,
                                  const Reader& read);
    // The central directory and the end records.
    common::Result<void> finish();

    std::uint64_t bytes_written() const { return offset_; }

private:
    struct Central {
        std::string name;
        std::uint32_t dos_time = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
        std::uint16_t method = 0;
        std::uint16_t flags = 0;
        std::uint32_t mode = 0;
        bool zip64_local = false;
    };
    common::Result<void> put(const std::string& bytes);
    common::Result<void> put(const void* data, std::size_t size);

    ZipSink& sink_;
    std::uint64_t offset_ = 0;
    std::vector<Central> entries_;
};

}  // namespace pylk::files
