// The shared folder's file calls against the real file system: names outside ASCII both
// ways, what each kind of entry is reported as, and links that are reported, never read
// through and never written through.
#include "platform/files.h"

#include "common/path_text.h"
#include "support/os.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace pylk::platform;

void write_new(const fs::path& path, std::string_view bytes) {
    auto file = create_new_file(path);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE((*file)->write_all(bytes.data(), bytes.size()));
    ASSERT_TRUE((*file)->close());
}

// A call's answer as text, for messages: "true", "false" or its error.
std::string outcome(const common::Result<bool>& r) { return r ? (*r ? "true" : "false") : "error: " + r.error(); }

// What open_for_reading gives: the bytes of a regular file, else the kind it reports.
std::string read_through_seam(const fs::path& path) {
    auto opened = open_for_reading(path);
    if (!opened) return "error";
    if (opened->info.kind != FileKind::regular) return "kind " + std::to_string(static_cast<int>(opened->info.kind));
    std::string out;
    char buffer[4096];
    for (;;) {
        auto n = opened->file->read(buffer, sizeof buffer);
        if (!n) return "error";
        if (*n == 0) return out;
        out.append(buffer, *n);
    }
}

TEST(PlatformFiles, NamesOutsideAsciiComeBackAsTheyWentIn) {
    test_support::TempDir tmp;
    struct Entry {
        std::string name;  // UTF-8
        bool folder;
    };
    const std::vector<Entry> entries = {
        {"plain.txt", false},
        {"\xC3\xA9t\xC3\xA9.txt", false},
        {"\xE6\x97\xA5\xE6\x9C\xAC", true},
        {"\xCE\xA9mega folder", true},
        {"smile \xF0\x9F\x98\x80.bin", false},
        {"Stra\xC3\x9F"
         "e",
         false},
    };
    for (const auto& e : entries) {
        const fs::path path = tmp / common::path_from_utf8(e.name);
        if (e.folder) EXPECT_EQ(outcome(make_folder(path)), "true") << e.name;
        else write_new(path, e.name);
    }
    auto names = folder_names(tmp.path());
    ASSERT_TRUE(names) << names.error();
    std::vector<std::string> expected;
    for (const auto& e : entries) expected.push_back(e.name);
    std::sort(expected.begin(), expected.end());
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, expected);

    // Each listed name leads back to its entry, with its kind, size and contents.
    for (const auto& e : entries) {
        const fs::path path = tmp / common::path_from_utf8(e.name);
        auto info = file_info(path, false);
        ASSERT_TRUE(info) << e.name;
        EXPECT_EQ(info->kind, e.folder ? FileKind::folder : FileKind::regular) << e.name;
        if (!e.folder) {
            EXPECT_EQ(info->size, e.name.size()) << e.name;
            EXPECT_EQ(read_through_seam(path), e.name);
        }
    }

    // A move never replaces an entry of the destination's name, whatever its script.
    const fs::path taken = tmp / common::path_from_utf8(entries[1].name);
    write_new(tmp / "part", "new");
    EXPECT_EQ(outcome(move_no_replace(tmp / "part", taken)), "false");
    EXPECT_EQ(outcome(move_no_replace(tmp / "part", tmp / common::path_from_utf8(entries[2].name))), "false");
    EXPECT_EQ(read_through_seam(taken), entries[1].name);
    EXPECT_EQ(outcome(move_no_replace(tmp / "part", tmp / common::path_from_utf8("n\xC3\xBC.txt"))), "true");
    EXPECT_EQ(read_through_seam(tmp / common::path_from_utf8("n\xC3\xBC.txt")), "new");
}

// Uploads finishing at once under one name: sixteen moves race for it, one takes it, and
// every other file stays where it was, whole.
TEST(PlatformFiles, OneOfSixteenRacingMovesTakesTheNameAndNoneReplacesIt) {
    test_support::TempDir tmp;
    constexpr int racers = 16;
    for (int i = 0; i < racers; ++i) write_new(tmp / ("part" + std::to_string(i)), "upload " + std::to_string(i));
    const fs::path target = tmp / "report.pdf";
    std::vector<std::string> outcomes(racers);
    std::latch start(racers);
    std::vector<std::thread> threads;
    for (int i = 0; i < racers; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            outcomes[i] = outcome(move_no_replace(tmp / ("part" + std::to_string(i)), target));
        });
    for (auto& t : threads) t.join();
    const auto winner = std::find(outcomes.begin(), outcomes.end(), "true");
    ASSERT_NE(winner, outcomes.end());
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "true"), 1);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "false"), racers - 1);
    const int won = static_cast<int>(winner - outcomes.begin());
    EXPECT_EQ(read_through_seam(target), "upload " + std::to_string(won));
    for (int i = 0; i < racers; ++i) {
        if (i == won) continue;
        EXPECT_EQ(read_through_seam(tmp / ("part" + std::to_string(i))), "upload " + std::to_string(i)) << i;
    }
}

TEST(PlatformFiles, KindsSizesAndTimes) {
    test_support::TempDir tmp;
    write_new(tmp / "f", std::string(5000, 'x'));
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto file = file_info(tmp / "f", true);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->kind, FileKind::regular);
    EXPECT_EQ(file->size, 5000u);
    // Written just now, in milliseconds since 1970 (the system's own clock may count from
    // elsewhere).
    EXPECT_LT(std::abs(file->mtime_ms - now_ms), 120'000) << file->mtime_ms << " vs " << now_ms;

    EXPECT_EQ(outcome(make_folder(tmp / "d")), "true");
    EXPECT_EQ(outcome(make_folder(tmp / "d")), "false");
    EXPECT_EQ(outcome(make_folder(tmp / "f")), "false");
    auto folder = file_info(tmp / "d", false);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->kind, FileKind::folder);  // its size is whatever the file system says
    // A folder opened for reading says so, and is never read as a file.
    auto opened = open_for_reading(tmp / "d");
    EXPECT_TRUE(!opened || opened->info.kind == FileKind::folder);

    EXPECT_FALSE(file_info(tmp / "missing", false));
    EXPECT_FALSE(open_for_reading(tmp / "missing"));
    EXPECT_FALSE(folder_names(tmp / "missing"));
    EXPECT_FALSE(create_new_file(tmp / "missing" / "x"));
}

TEST(PlatformFiles, LinksAreReportedAndNeverFollowedByTheSeam) {
    if (auto why = test_support::symlinks_unavailable()) GTEST_SKIP() << *why;
    test_support::TempDir tmp;
    write_new(tmp / "target.txt", "secret");
    ASSERT_EQ(outcome(make_folder(tmp / "folder")), "true");
    test_support::make_symlink(tmp / "target.txt", tmp / "to-file");
    test_support::make_symlink(tmp / "folder", tmp / "to-folder");
    test_support::make_symlink(tmp / "nowhere", tmp / "dangling");

    for (const char* name : {"to-file", "to-folder", "dangling"}) {
        SCOPED_TRACE(name);
        auto own = file_info(tmp / name, false);
        ASSERT_TRUE(own);
        EXPECT_EQ(own->kind, FileKind::link);
        // Opened as itself (and then refused by its kind) or not at all: never its target.
        auto opened = open_for_reading(tmp / name);
        EXPECT_TRUE(!opened || opened->info.kind == FileKind::link);
        EXPECT_NE(read_through_seam(tmp / name), "secret");
        // Its name is taken: nothing new is made through it.
        EXPECT_FALSE(create_new_file(tmp / name));
        EXPECT_NE(outcome(make_folder(tmp / name)), "true");
    }
    EXPECT_FALSE(file_info(tmp / "nowhere", false));  // nothing was made through the dangling link

    // Followed on request, the link shows its target.
    auto target = file_info(tmp / "to-file", true);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->kind, FileKind::regular);
    EXPECT_EQ(target->size, 6u);
    EXPECT_FALSE(file_info(tmp / "dangling", true));

    auto names = folder_names(tmp.path());
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"dangling", "folder", "target.txt", "to-file", "to-folder"}));
}

}  // namespace
