#include "files/zip_writer.h"
#include "support/os.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>

namespace pylk::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::int64_t ms_of(sys_days day, hours h, minutes m, seconds s) {
    return duration_cast<milliseconds>((day + h + m + s).time_since_epoch()).count();
}

TEST(DosDateTime, UtcAtTwoSecondStepsAndTheEpochOutsideTheRange) {
    constexpr std::uint32_t epoch = 0x00210000;
    struct Case {
        std::int64_t ms;
        std::uint32_t dos;
    } cases[] = {
        {ms_of(sys_days{2026y / 12 / 14}, 12h, 34min, 57s),
         (46u << 9 | 12u << 5 | 14u) << 16 | (12u << 11 | 34u << 5 | 28u)},
        {ms_of(sys_days{1980y / 1 / 1}, 0h, 0min, 1s), epoch},
        {ms_of(sys_days{1979y / 12 / 31}, 23h, 59min, 59s), epoch},
        {ms_of(sys_days{2107y / 12 / 31}, 23h, 59min, 59s),
         (127u << 9 | 12u << 5 | 31u) << 16 | (23u << 11 | 59u << 5 | 29u)},
        {ms_of(sys_days{2108y / 1 / 1}, 0h, 0min, 0s), epoch},
        {-1000, epoch},
    };
    for (const auto& c : cases) EXPECT_EQ(dos_date_time(c.ms), c.dos) << c.ms;
}

TEST(NeedsZip64, FromTheFirstLengthThatCouldOverflowAHeader) {
    EXPECT_FALSE(needs_zip64(0xFFFFFFFEull, true));
    EXPECT_TRUE(needs_zip64(0xFFFFFFFFull, true));
    EXPECT_FALSE(needs_zip64(4'000'000'000ull, false));
    EXPECT_TRUE(needs_zip64(4'290'000'000ull, false));
}

class FileSink final : public ZipSink {
public:
    explicit FileSink(const fs::path& p) : out_(p, std::ios::binary) {}
    common::Result<void> write(const void* data, std::size_t size) override {
        out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        return {};
    }

private:
    std::ofstream out_;
};

ZipWriter::Reader from_text(const std::string& text) {
    auto at = std::make_shared<std::size_t>(0);
    return [text, at](void* data, std::size_t size) -> common::Result<std::size_t> {
        std::size_t n = std::min(size, text.size() - *at);
        std::memcpy(data, text.data() + *at, n);
        *at += n;
        return n;
    };
}

std::pair<int, std::string> run(const std::string& command) {
    test_support::Process p({"/bin/sh", {"-c", "exec 2>&1 </dev/null; " + command}, {{"LC_ALL", "C.UTF-8"}}});
    int code = p.wait_exit(std::chrono::seconds(60)).value_or(-1);
    return {code, p.stdout_text()};
}

TEST(ZipWriter, ArchivesReadFrontToBackAndByTheirDirectory) {
    test_support::TempDir tmp;
    const fs::path zip = tmp / "a.zip";
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 37) + "\n";
    const std::int64_t mtime = ms_of(sys_days{2024y / 2 / 29}, 12h, 34min, 56s);
    {
        FileSink sink(zip);
        ZipWriter w(sink);
        ASSERT_TRUE(w.add_folder("top/"));
        ASSERT_TRUE(w.add_file("top/notes.txt", mtime, false, text.size(), from_text(text)));
        ASSERT_TRUE(w.add_file("top/été.jpg", mtime, true, 5, from_text("12345")));
        ASSERT_TRUE(w.add_file("top/empty", mtime, false, 0, from_text("")));
        ASSERT_TRUE(w.add_folder("top/sub/"));
        // A source longer than announced gives exactly the announced bytes.
        ASSERT_TRUE(w.add_file("top/sub/cut.bin", mtime, false, 3, from_text("abcdef")));
        ASSERT_TRUE(w.finish());
    }
    if (auto why = test_support::linux_tools_unavailable())
        GTEST_SKIP() << "python3's zipfile, unzip and bsdtar reading the archive: " << *why;
    const std::string check = R"(
import zipfile, sys
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    print(i.filename, oct(i.external_attr >> 16), i.compress_type, i.date_time, i.create_system, i.file_size, z.read(i)[:6])
)";
    std::ofstream(tmp / "check.py") << check;
    auto [code, out] = run("python3 " + (tmp / "check.py").string() + " " + zip.string());
    ASSERT_EQ(code, 0) << out;
    EXPECT_EQ(out,
              "top/ 0o40755 0 (1980, 1, 1, 0, 0, 0) 3 0 b''\n"
              "top/notes.txt 0o100644 8 (2024, 2, 29, 12, 34, 56) 3 " +
                  std::to_string(text.size()) +
                  " b'line 0'\n"
                  "top/été.jpg 0o100644 0 (2024, 2, 29, 12, 34, 56) 3 5 b'12345'\n"
                  "top/empty 0o100644 8 (2024, 2, 29, 12, 34, 56) 3 0 b''\n"
                  "top/sub/ 0o40755 0 (1980, 1, 1, 0, 0, 0) 3 0 b''\n"
                  "top/sub/cut.bin 0o100644 8 (2024, 2, 29, 12, 34, 56) 3 3 b'abc'\n");
    auto [t_code, t_out] = run("unzip -t " + zip.string());
    EXPECT_EQ(t_code, 0) << t_out;
    // A streaming reader: local headers and data descriptors, front to back.
    if (fs::exists("/usr/bin/bsdtar")) {
        auto [s_code, s_out] = run("bsdtar -xOf - < " + zip.string() + " | wc -c");
        EXPECT_EQ(s_code, 0) << s_out;
        EXPECT_EQ(s_out, std::to_string(text.size() + 5 + 3) + "\n");
    }
}

TEST(ZipWriter, ASourceThatEndsEarlyFailsTheEntry) {
    test_support::TempDir tmp;
    FileSink sink(tmp / "b.zip");
    ZipWriter w(sink);
    auto r = w.add_file("x.txt", 0, false, 10, from_text("short"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("x.txt"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace pylk::files
