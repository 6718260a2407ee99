// Unpacking the built-in server on Windows: into folders whose DACL keeps them the user's,
// under a LOCALAPPDATA whose name is not ASCII, as a program that starts; and never into a
// folder that others may write into.
#include "pylk_install/pylk_install.h"

#include "common/path_text.h"
#include "common/win/security.h"
#include "platform/files.h"
#include "support/build_file.h"
#include "support/file_text.h"
#include "support/os.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "win_service/service_env.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <fstream>
#include <iterator>

namespace nimbra::pylk_install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::TempDir;

using test_support::read_file;

// Replaces the folder's DACL with `sddl` ("D:P(...)"); the SIDs of the current user stand
// for "{user}".
void set_dacl(const fs::path& folder, std::wstring sddl) {
    const std::wstring user = common::win::current_user_sid();
    for (auto at = sddl.find(L"{user}"); at != std::wstring::npos; at = sddl.find(L"{user}")) sddl.replace(at, 6, user);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(
        ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    std::wstring name = folder.native();
    EXPECT_EQ(::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    ::LocalFree(descriptor);
}

class PylkInstall : public testing::Test {
protected:
    const EmbeddedServer server = embedded_server();
    const std::string payload = read_file(PAYLOAD_FILE);
    const std::string name = server_file_name(server.sha256);
    TempDir dir;
    win_service::ScopedAccountChecks not_elevated{[] { return false; }, [] { return false; }};
};

TEST_F(PylkInstall, UnpacksAProgramThatStartsUnderALocalAppDataWhoseNameIsNotAscii) {
    const fs::path local = dir / "Jürgen Ä€ Ω" / "AppData" / "Local";
    fs::create_directories(local);
    ScopedEnv env({{"LOCALAPPDATA", common::path_to_utf8(local)}});
    const fs::path folder = local / "nimbra-support" / "bin";
    EXPECT_EQ(bin_folder(), folder);

    auto path = install_pylk_binary();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, folder / name);
    EXPECT_EQ(read_file(*path), payload);
    // Both folders made here are the user's alone: no entry inherited from above.
    EXPECT_EQ(test_support::access_beyond_owner(folder), "");
    EXPECT_EQ(test_support::access_beyond_owner(folder.parent_path()), "");
    EXPECT_EQ(install_pylk_binary(), path) << "a second run reuses the copy";

    test_support::Process started({common::path_to_utf8(*path), {"--no-listen", "--exit=3"}, {}});
    EXPECT_EQ(started.wait_exit(60s), 3);
}

TEST_F(PylkInstall, AFolderOthersMayWriteIntoGivesNone) {
    const fs::path folder = dir / "nimbra-support" / "bin";
    struct Case {
        const char* name;
        fs::path changed;
        std::wstring sddl;
        // wine keeps of a DACL only what the folder's Unix mode can hold: no group's entry.
        bool beyond_wine = false;
    } cases[] = {
        {"everyone may write into the bin folder", folder, L"D:P(A;;FA;;;{user})(A;;FA;;;SY)(A;;FA;;;WD)"},
        {"users may add files to the bin folder", folder, L"D:P(A;;FA;;;{user})(A;;FA;;;SY)(A;;0x100002;;;BU)", true},
        {"everyone may replace the bin folder through its parent", folder.parent_path(),
         L"D:P(A;;FA;;;{user})(A;;FA;;;SY)(A;;FA;;;WD)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.beyond_wine && test_support::under_wine()) continue;  // wine: SetNamedSecurityInfoW drops the entry
        fs::remove_all(dir / "nimbra-support");
        ASSERT_TRUE(platform::create_folders(folder));
        set_dacl(c.changed, c.sddl);
        InstallFiles files;
        EXPECT_EQ(install_pylk_binary(server, folder, files), std::nullopt);
        EXPECT_FALSE(fs::exists(folder / name));
    }
    // The administrators and SYSTEM may change it anyway; their entries are no reason to refuse.
    fs::remove_all(dir / "nimbra-support");
    ASSERT_TRUE(platform::create_folders(folder));
    set_dacl(folder, L"D:P(A;;FA;;;{user})(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)");
    InstallFiles files;
    EXPECT_EQ(install_pylk_binary(server, folder, files), folder / name);
}

TEST_F(PylkInstall, ANewFileIsNeverWrittenThroughALink) {
    if (auto why = test_support::symlinks_unavailable()) GTEST_SKIP() << *why;
    const fs::path folder = dir / "bin";
    ASSERT_TRUE(platform::create_folders(folder));
    std::ofstream(dir / "victim") << "keep";
    test_support::make_symlink(dir / "victim", folder / "link");
    EXPECT_EQ(platform::NewFile::create(folder / "link"), nullptr);
    EXPECT_EQ(read_file(dir / "victim"), "keep");
}

TEST_F(PylkInstall, ElevatedItUnpacksIntoTheServiceDataFolder) {
    win_service::ScopedAccountChecks elevated{[] { return true; }, [] { return true; }};
    const fs::path data = dir / "Programmdaten Ü";
    win_service::ScopedDataFolder data_folder(data);
    ScopedEnv env({{"LOCALAPPDATA", common::path_to_utf8(dir / "local")}});
    EXPECT_EQ(bin_folder(), data / "nimbra-support" / "bin");
}

}  // namespace
}  // namespace nimbra::pylk_install
