// Folder downloads as ZIP archives, end to end.
#include "e2e/files_share.h"
#include "e2e/zip_stream.h"
#include "support/temp_dir.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace {

using files_e2e::quote;
using files_e2e::Share;
using files_e2e::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every entry of a saved archive: name, mode, method, date and time, size.
const char* const list_entries = R"(
import zipfile, sys
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    print(i.filename, oct(i.external_attr >> 16), i.compress_type, '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time, i.file_size)
)";

std::string zip_entries(const fs::path& zip, const fs::path& scratch) {
    write_file(scratch / "list.py", list_entries);
    auto r =
        files_e2e::shell("LC_ALL=C.UTF-8 python3 " + quote((scratch / "list.py").string()) + " " + quote(zip.string()));
    EXPECT_EQ(r.code, 0) << r.output;
    return r.output;
}

void set_mtime(const fs::path& p, const std::string& utc) {
    auto r = files_e2e::shell("TZ=UTC touch -h -d " + quote(utc) + " " + quote(p.string()));
    ASSERT_EQ(r.code, 0) << r.output;
}

TEST(FilesZip, AFolderArrivesDepthFirstWithUtcTimesAndWithoutLinks) {
    test_support::TempDir tmp;
    const fs::path root = tmp / "share";
    const fs::path top = root / "Photos";
    fs::create_directories(top / "b" / "inner");
    fs::create_directories(top / "a");
    write_file(top / "notes.txt", std::string(100000, 'n'));
    write_file(top / "photo.JPG", "jpeg bytes");
    write_file(top / ".hidden", "h");
    write_file(top / "a" / "x.gz", "gz");
    write_file(top / "b" / "inner" / "deep.tar", "tar");
    write_file(tmp / "outside.txt", "out");
    fs::create_symlink(tmp / "outside.txt", top / "out-link");
    fs::create_symlink(top / "notes.txt", top / "in-link");
    ASSERT_EQ(::mkfifo((top / "pipe").c_str(), 0600), 0);
    for (const auto& p :
         {top / "notes.txt", top / "photo.JPG", top / ".hidden", top / "a" / "x.gz", top / "b" / "inner" / "deep.tar"})
        set_mtime(p, "2024-06-01 12:34:56");
    set_mtime(top / "photo.JPG", "1975-01-01 00:00:00");
    // Dates are UTC whatever the server's time zone.
    Share share(root, {}, {{"TZ", "JST-9"}});

    const fs::path saved = tmp / "saved.zip";
    auto head = files_e2e::lower(
        share.curl("-D - -o " + quote(saved.string()) + " " + quote(share.url("/files/download?path=Photos"))).output);
    EXPECT_NE(head.find("content-type: application/zip"), std::string::npos) << head;
    EXPECT_NE(head.find(R"(filename="photos.zip")"), std::string::npos) << head;
    EXPECT_EQ(zip_entries(saved, tmp.path()),
              "Photos/ 0o40755 0 1980-01-01 00:00:00 0\n"
              "Photos/.hidden 0o100644 8 2024-06-01 12:34:56 1\n"
              "Photos/notes.txt 0o100644 8 2024-06-01 12:34:56 100000\n"
              "Photos/photo.JPG 0o100644 0 1980-01-01 00:00:00 10\n"
              "Photos/a/ 0o40755 0 1980-01-01 00:00:00 0\n"
              "Photos/a/x.gz 0o100644 0 2024-06-01 12:34:56 2\n"
              "Photos/b/ 0o40755 0 1980-01-01 00:00:00 0\n"
              "Photos/b/inner/ 0o40755 0 1980-01-01 00:00:00 0\n"
              "Photos/b/inner/deep.tar 0o100644 8 2024-06-01 12:34:56 3\n");
    auto t = files_e2e::shell("unzip -t " + quote(saved.string()));
    EXPECT_EQ(t.code, 0) << t.output;
    // A streaming reader takes the archive as it comes off the wire.
    auto streamed = share.curl(quote(share.url("/files/download?path=Photos")) + " | bsdtar -xOf - | wc -c");
    EXPECT_EQ(streamed.code, 0) << streamed.output;
    EXPECT_EQ(streamed.output, std::to_string(1 + 100000 + 10 + 2 + 3) + "\n");
    // The root itself downloads under its own name.
    auto root_head = files_e2e::lower(share.curl("-D - -o /dev/null " + quote(share.url("/files/download"))).output);
    EXPECT_NE(root_head.find(R"(filename="share.zip")"), std::string::npos) << root_head;
    EXPECT_EQ(share.log().find("zipping"), std::string::npos) << share.log();
}

TEST(FilesZip, WhatCannotBeReadIsLeftOutAndAccountedFor) {
    test_support::TempDir tmp;
    const fs::path top = tmp / "share" / "top";
    fs::create_directories(top / "locked");
    write_file(top / "locked" / "inside.txt", "never seen");
    write_file(top / "closed.txt", "closed");
    write_file(top / "open.txt", "open");
    write_file(top / "_skipped.txt", "a file of the user's own");
    fs::permissions(top / "closed.txt", fs::perms::none);
    fs::permissions(top / "locked", fs::perms::none);
    // Root reads mode-000 files; without these capabilities it cannot.
    Share share(tmp / "share", {}, {},
                ::geteuid() == 0 ? "exec setpriv --bounding-set=-dac_override,-dac_read_search" : "exec");
    const fs::path saved = tmp / "saved.zip";
    auto r = share.curl("-o " + quote(saved.string()) + " " + quote(share.url("/files/download?path=top")));
    fs::permissions(top / "locked", fs::perms::owner_all);
    ASSERT_EQ(r.code, 0) << r.output;
    const std::string entries = zip_entries(saved, tmp.path());
    EXPECT_NE(entries.find("top/locked/ "), std::string::npos) << entries;
    EXPECT_EQ(entries.find("inside.txt"), std::string::npos) << entries;
    EXPECT_EQ(entries.find("closed.txt"), std::string::npos) << entries;
    EXPECT_NE(entries.find("top/open.txt "), std::string::npos) << entries;
    EXPECT_NE(entries.find("top/_skipped (1).txt "), std::string::npos) << entries;
    auto report = files_e2e::shell("unzip -p " + quote(saved.string()) + " " + quote("top/_skipped (1).txt"));
    EXPECT_NE(report.output.find("top/closed.txt: cannot open: Permission denied"), std::string::npos) << report.output;
    EXPECT_NE(report.output.find("top/locked/: cannot read the folder: Permission denied"), std::string::npos)
        << report.output;
    EXPECT_NE(share.log().find("zipping " + top.string() + ": left out top/closed.txt: cannot open: Permission denied"),
              std::string::npos)
        << share.log();
}

TEST(FilesZip, ABrowserThatGoesAwayEndsTheArchiveWithinAChunk) {
    test_support::TempDir tmp;
    const fs::path root = tmp / "share";
    // Sparse: gigabytes to archive, nothing on the disk. One stored, one deflated.
    for (const char* name : {"stored/a.iso", "deflated/b.bin"}) {
        fs::create_directories((root / name).parent_path());
        write_file(root / name, "");
        fs::resize_file(root / name, 3ull << 30);
    }
    Share share(root);
    auto cancelled = [&] {
        const std::string log = share.log();
        std::size_t n = 0;
        for (auto at = log.find("download cancelled"); at != std::string::npos;
             at = log.find("download cancelled", at + 1))
            ++n;
        return n;
    };
    std::size_t expected = 0;
    for (const char* folder : {"stored", "deflated"}) {
        auto r = share.curl(quote(share.url(std::string("/files/download?path=") + folder)) +
                            " 2>/dev/null | head -c 1048576 | wc -c");
        EXPECT_EQ(r.output, "1048576\n") << folder;
        // The task stops at its next hand-on, with the warning.
        ++expected;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (cancelled() < expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        EXPECT_EQ(cancelled(), expected) << share.log();
        EXPECT_NE(share.log().find("zipping " + (root / folder).string() + ": "), std::string::npos);
    }
    // The next download works.
    write_file(root / "stored" / "small.txt", "small");
    fs::remove(root / "stored" / "a.iso");
    auto again = share.curl(quote(share.url("/files/download?path=stored")) + " | bsdtar -xOf -");
    EXPECT_EQ(again.output, "small");
}

// The archive of 8 GiB of sparse files is read as it comes off the wire, never stored:
// its CRCs, sizes and ZIP64 records are checked as they pass.
TEST(FilesZip, EntriesOf4GiBAndMoreGetZip64Records) {
    test_support::TempDir tmp;
    const fs::path top = tmp / "share" / "huge";
    fs::create_directories(top);
    // Sparse: 8 GiB to archive, nothing on the disk. Stored at exactly 2^32 - 1 bytes,
    // deflated at 2^32 + 1; the small file then lies past 4 GiB in the archive.
    write_file(top / "a.iso", "");
    fs::resize_file(top / "a.iso", 4294967295ull);
    write_file(top / "b.bin", "");
    fs::resize_file(top / "b.bin", 4294967297ull);
    write_file(top / "c.txt", "small");
    for (const char* name : {"a.iso", "b.bin", "c.txt"}) set_mtime(top / name, "2020-02-02 02:02:02");
    Share share(tmp / "share");

    const std::string command = "curl -sS --fail -H " + quote("Authorization: Bearer " + files_e2e::password) + " " +
                                quote(share.url("/files/download?path=huge"));
    std::FILE* wire = ::popen(command.c_str(), "r");
    ASSERT_NE(wire, nullptr);
    zip_stream::Archive archive;
    try {
        archive = zip_stream::Reader(wire, {{"huge/a.iso", 4294967295ull}}).read();
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << "\n" << share.log();
    }
    EXPECT_EQ(::pclose(wire), 0) << share.log();

    std::string listing;
    for (const auto& e : archive.entries) {
        const std::uint32_t d = e.dos_time >> 16, t = e.dos_time & 0xFFFF;
        listing += fmt::format("{} 0o{:o} {} {:04}-{:02}-{:02} {:02}:{:02}:{:02} {}\n", e.name, e.mode, e.method,
                               (d >> 9) + 1980, (d >> 5) & 15, d & 31, t >> 11, (t >> 5) & 63, (t & 31) * 2, e.size);
    }
    EXPECT_EQ(listing,
              "huge/ 0o40755 0 1980-01-01 00:00:00 0\n"
              "huge/a.iso 0o100644 0 2020-02-02 02:02:02 4294967295\n"
              "huge/b.bin 0o100644 8 2020-02-02 02:02:02 4294967297\n"
              "huge/c.txt 0o100644 8 2020-02-02 02:02:02 5\n");
    ASSERT_EQ(archive.entries.size(), 4u);
    // Sizes of 2^32 - 1 and more go to ZIP64 fields, in the local headers and descriptors
    // as in the central directory; the small file's offset, past 4 GiB, too.
    EXPECT_TRUE(archive.entries[1].zip64_local);
    EXPECT_TRUE(archive.entries[2].zip64_local);
    EXPECT_FALSE(archive.entries[3].zip64_local);
    EXPECT_GT(archive.entries[3].offset, zip_stream::max32);
    EXPECT_TRUE(archive.entries[3].zip64_central);
    EXPECT_FALSE(archive.entries[0].zip64_central);
    // The archive ends with the ZIP64 end record, its locator and the classic end record.
    EXPECT_GT(archive.central_offset, zip_stream::max32);
    ASSERT_TRUE(archive.zip64_end_offset);
    EXPECT_EQ(*archive.zip64_end_offset, archive.size - 98);
}

}  // namespace
