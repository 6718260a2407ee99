// What only POSIX systems have: permission bits, owners, symbolic links, errno texts.
#include "common/atomic_file.h"
#include "common/file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using TempDir = test_support::TempDir;

TEST(AtomicFile, SecretModeIsExactRegardlessOfUmask) {
    TempDir dir;
    auto file = dir.path() / "key.pem";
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
    auto file = dir.path() / "ipc.json";
    // Root hands the file to another user; anyone else can only name itself.
    const common::AtomicWriteOptions::Owner owner = ::geteuid() == 0
                                                        ? common::AtomicWriteOptions::Owner{65534, 65534}
                                                        : common::AtomicWriteOptions::Owner{::geteuid(), ::getegid()};
    ASSERT_TRUE(common::write_file_atomically(file, "old", {0600, std::nullopt}));
    auto result = common::write_file_atomically(file, "secret", {0600, owner});
    ASSERT_TRUE(result) << result.error();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner.user);
    EXPECT_EQ(st.st_gid, *owner.group);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, APlantedLinkNeverRedirectsTheWrite) {
    TempDir dir;
    auto victim = dir.path() / "victim";
    ASSERT_TRUE(common::write_file_atomically(victim, "precious"));
    auto file = dir.path() / "config.json";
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
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 7);
}

TEST(AtomicFile, AMissingFolderGivesTheSystemsError) {
    TempDir dir;
    auto result = common::write_file_atomically(dir.path() / "no-such-dir" / "x", "data");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.os_error(), ENOENT);
    EXPECT_NE(result.error().find("No such file"), std::string::npos) << result.error();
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
