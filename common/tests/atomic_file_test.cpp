#include "common/atomic_file.h"
#include "common/file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

using TempDir = test_support::TempDir;

TEST(AtomicFile, ReplacesContentAndLeavesNoTemporary) {
    TempDir dir;
    auto file = dir.path() / "state.json";
    ASSERT_TRUE(common::write_file_atomically(file, "old"));
    ASSERT_TRUE(common::write_file_atomically(file, "new content"));
    auto bytes = common::read_whole_file(file);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "new content");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, FailureKeepsTheOldFileAndNamesTheStep) {
    TempDir dir;
    auto missing = dir.path() / "no-such-dir" / "x";
    auto result = common::write_file_atomically(missing, "data");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.step(), common::AtomicWriteResult::Step::write);
    EXPECT_EQ(result.path().parent_path(), missing.parent_path());
    EXPECT_NE(result.os_error(), 0);
    EXPECT_NE(result.error().find("create"), std::string::npos);

    // Renaming over a directory fails: the directory stays, no temporary is left.
    auto target = dir.path() / "target";
    fs::create_directory(target);
    fs::create_directory(target / "child");
    auto renamed = common::write_file_atomically(target, "data");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.step(), common::AtomicWriteResult::Step::rename);
    EXPECT_EQ(renamed.path(), target);
    EXPECT_NE(renamed.os_error(), 0);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, ConcurrentSavesOfOneFileLeaveOneWholeVersion) {
    TempDir dir;
    auto file = dir.path() / "config.json";
    // Contents of different lengths, so that a mix of two would show.
    const std::string a(5000, 'a'), b(3000, 'b');
    std::atomic<int> failures{0};
    auto saver = [&](const std::string& content) {
        for (int k = 0; k < 200; ++k)
            if (!common::write_file_atomically(file, content)) ++failures;
    };
    std::thread t1(saver, a), t2(saver, b);
    for (int k = 0; k < 400; ++k) {
        if (auto bytes = common::read_whole_file(file)) {
            std::string seen(bytes->begin(), bytes->end());
            ASSERT_TRUE(seen == a || seen == b) << seen.size();
        }
    }
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);
    auto bytes = common::read_whole_file(file);
    ASSERT_TRUE(bytes);
    std::string last(bytes->begin(), bytes->end());
    EXPECT_TRUE(last == a || last == b);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
