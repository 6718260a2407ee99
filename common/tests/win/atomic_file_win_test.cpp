// Write-then-rename on Windows, with the cases that differ from POSIX systems: read-only
// targets, UTF-16 names, names beyond MAX_PATH, and the owner-only ACL of a secret.
#include "common/atomic_file.h"
#include "common/file.h"
#include "common/path_text.h"
#include "common/win/text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using TempDir = test_support::TempDir;

std::string content_of(const fs::path& file) {
    auto bytes = common::read_whole_file(file);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<" + bytes.error() + ">";
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(common::path_to_utf8(entry.path().filename()));
    return names;
}

struct FileCase {
    const char* name;
    // Makes the target's folder and returns the target; may put an old file there.
    fs::path (*prepare)(const fs::path& dir);
    bool saves;
    const char* expected;  // the target's content afterwards
};

const FileCase file_cases[] = {
    {"replaces an existing file",
     [](const fs::path& dir) {
         EXPECT_TRUE(common::write_file_atomically(dir / "a.json", "old"));
         return dir / "a.json";
     },
     true, "new"},
    {"a read-only target stays as it was and no temporary is left",
     [](const fs::path& dir) {
         EXPECT_TRUE(common::write_file_atomically(dir / "ro.json", "old"));
         EXPECT_TRUE(::SetFileAttributesW(common::win::extended_path(dir / "ro.json").c_str(), FILE_ATTRIBUTE_READONLY));
         return dir / "ro.json";
     },
     false, "old"},
    {"a name outside ASCII",
     [](const fs::path& dir) { return dir / common::path_from_utf8("Grüße – € 日本.json"); }, true, "new"},
    {"a path longer than MAX_PATH",
     [](const fs::path& dir) {
         fs::path deep = dir;
         for (int i = 0; i < 6; ++i) deep /= std::string(50, static_cast<char>('a' + i));
         EXPECT_TRUE(fs::create_directories(common::win::extended_path(deep)));
         EXPECT_GT(deep.native().size(), 300u);
         return deep / "config.json";
     },
     true, "new"},
};

TEST(AtomicFileWindows, FileCases) {
    for (const auto& c : file_cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path target = c.prepare(dir.path());
        const fs::path folder(common::win::extended_path(target.parent_path()));
        auto expected_names = names_in(folder);
        const auto name = common::path_to_utf8(target.filename());
        if (c.saves && std::find(expected_names.begin(), expected_names.end(), name) == expected_names.end())
            expected_names.push_back(name);

        auto result = common::write_file_atomically(target, "new");
        EXPECT_EQ(bool(result), c.saves) << result.error();
        if (!c.saves) {
            EXPECT_EQ(result.step(), common::AtomicWriteResult::Step::rename);
            EXPECT_EQ(result.os_error(), ERROR_ACCESS_DENIED);
            EXPECT_NE(result.error().find("rename"), std::string::npos) << result.error();
        }
        EXPECT_EQ(content_of(target), c.expected);
        // Nothing but the target is new in its folder: no temporary stays behind.
        EXPECT_EQ(names_in(folder), expected_names);
        ::SetFileAttributesW(common::win::extended_path(target).c_str(), FILE_ATTRIBUTE_NORMAL);
        // TempDir's removal cannot see beyond MAX_PATH; take the deep folders away here.
        std::error_code ignored;
        fs::remove_all(fs::path(common::win::extended_path(dir.path())), ignored);
    }
}

// The protected DACL of a secret: its creator and SYSTEM, nothing inherited.
TEST(AtomicFileWindows, ASecretGetsAnOwnerOnlyAcl) {
    TempDir dir;
    const auto file = dir.path() / "key.pem";
    ASSERT_TRUE(common::write_file_atomically(file, "secret", {0600, std::nullopt}));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                      nullptr, &descriptor),
              ERROR_SUCCESS);
    wchar_t* text = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                      DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::string sddl = common::win::narrow(text);
    ::LocalFree(text);
    ::LocalFree(descriptor);
    EXPECT_TRUE(sddl.starts_with("D:P")) << sddl;  // protected: nothing from the folder
    EXPECT_NE(sddl.find(";;;SY)"), std::string::npos) << sddl;
    EXPECT_EQ(std::count(sddl.begin(), sddl.end(), '('), 2) << sddl;
    EXPECT_EQ(content_of(file), "secret");
}

TEST(AtomicFileWindows, AnOwnerChangeIsRefusedNotIgnored) {
    TempDir dir;
    auto result = common::write_file_atomically(dir.path() / "ipc.json", "x", {0600, common::AtomicWriteOptions::Owner{1, 1}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.os_error(), ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ReadWholeFileWindows, GivesTheSystemsErrorText) {
    TempDir dir;
    auto missing = common::read_whole_file(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("cannot find the file"), std::string::npos) << missing.error();
}

}  // namespace
