#include "common/atomic_file.h"
#include "common/file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/common-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

TEST(AtomicFile, ReplacesContentAndLeavesNoTemporary) {
    TempDir dir;
    auto file = dir.path / "state.json";
    ASSERT_TRUE(common::write_file_atomically(file, "old"));
    ASSERT_TRUE(common::write_file_atomically(file, "new content"));
    auto bytes = common::read_whole_file(file);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "new content");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(AtomicFile, SecretModeIsExactRegardlessOfUmask) {
    TempDir dir;
    auto file = dir.path / "key.pem";
    mode_t old = ::umask(0);
    auto result = common::write_file_atomically(file, "secret", {0600, std::nullopt});
    ::umask(old);
    ASSERT_TRUE(result);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, AGivenOwnerHoldsTheFileBeforeItTakesItsName) {
    TempDir dir;
    auto file = dir.path / "ipc.json";
    // Root hands the file to another user; anyone else can only name itself.
    const common::AtomicWriteOptions::Owner owner =
        ::geteuid() == 0 ? common::AtomicWriteOptions::Owner{65534, 65534}
                         : common::AtomicWriteOptions::Owner{::geteuid(), ::getegid()};
    ASSERT_TRUE(common::write_file_atomically(file, "old", {0600, std::nullopt}));
    auto result = common::write_file_atomically(file, "secret", {0600, owner});
    ASSERT_TRUE(result) << result.error();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner.user);
    EXPECT_EQ(st.st_gid, *owner.group);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(AtomicFile, FailureKeepsTheOldFileAndNamesTheStep) {
    TempDir dir;
    auto missing = dir.path / "no-such-dir" / "x";
    auto result = common::write_file_atomically(missing, "data");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.step(), common::AtomicWriteResult::Step::write);
    EXPECT_EQ(result.path().parent_path(), missing.parent_path());
    EXPECT_EQ(result.os_error(), ENOENT);
    EXPECT_NE(result.error().find("create"), std::string::npos);
    EXPECT_NE(result.error().find("No such file"), std::string::npos);

    // Renaming over a directory fails: the directory stays, no temporary is left.
    auto target = dir.path / "target";
    fs::create_directory(target);
    fs::create_directory(target / "child");
    auto renamed = common::write_file_atomically(target, "data");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.step(), common::AtomicWriteResult::Step::rename);
    EXPECT_EQ(renamed.path(), target);
    EXPECT_NE(renamed.os_error(), 0);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(AtomicFile, APlantedLinkNeverRedirectsTheWrite) {
    TempDir dir;
    auto victim = dir.path / "victim";
    ASSERT_TRUE(common::write_file_atomically(victim, "precious"));
    auto file = dir.path / "config.json";
    // Links under the names a writer could have predicted: this process's id, and the
    // ids just around it.
    for (int pid = ::getpid() - 2; pid <= ::getpid() + 2; ++pid) {
        auto planted = file;
        planted += ".tmp." + std::to_string(pid);
        fs::create_symlink(victim, planted);
    }
    ASSERT_TRUE(common::write_file_atomically(file, "mine", {0600, std::nullopt}));

    auto victim_bytes = common::read_whole_file(victim);
    ASSERT_TRUE(victim_bytes);
    EXPECT_EQ(std::string(victim_bytes->begin(), victim_bytes->end()), "precious");
    auto bytes = common::read_whole_file(file);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "mine");
    EXPECT_FALSE(fs::is_symlink(file));
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The victim, the five links and the new file: no temporary left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 7);
}

TEST(AtomicFile, ConcurrentSavesOfOneFileLeaveOneWholeVersion) {
    TempDir dir;
    auto file = dir.path / "config.json";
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
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(ReadWholeFile, GivesTheSystemsErrorText) {
    auto missing = common::read_whole_file("/nonexistent/file");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    auto dir = common::read_whole_file("/tmp");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), "Is a directory");
}

}  // namespace
