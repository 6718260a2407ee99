// The Windows side of the account checks: the process token, and the owner and DACL of
// files as the system reports them.
#include "platform/account.h"
#include "platform/service_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace {

namespace platform = nimbra::platform;

TEST(AccountChecks, TheTokensElevationAndUser) {
    // The shell's own answer: a member of the Administrators group with that right in effect.
    EXPECT_EQ(nimbra::platform::is_elevated(), ::IsUserAnAdmin() != FALSE);
    // A test runs as the signed-in user, never as the service account.
    EXPECT_FALSE(nimbra::platform::is_local_system());
}

TEST(AccountChecks, AMissingFileOrFolderIsENOENT) {
    test_support::TempDir dir;
    for (const auto& path : {dir / "missing", dir / "no folder" / "missing"}) {
        auto access = platform::file_access(path);
        ASSERT_FALSE(access) << path.string();
        EXPECT_EQ(access.cause(), std::to_string(ENOENT)) << path.string();
        EXPECT_FALSE(access.error().empty());
    }
}

TEST(AccountChecks, ANewFileIsWritableByItsOwnerAlone) {
    test_support::TempDir dir;
    std::ofstream(dir / "file") << "x";
    for (const auto& path : {dir / "file", dir.path()}) {
        auto access = platform::file_access(path);
        ASSERT_TRUE(access) << access.error();
        EXPECT_FALSE(access->writable_by_others) << path.string();
    }
}

}  // namespace
