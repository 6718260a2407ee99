// Write-then-rename on Windows, with the cases that differ from POSIX systems: read-only
// targets, UTF-16 names, names beyond MAX_PATH, and the owner-only ACL of a secret.
#include "common/atomic_file.h"
#include "common/file.h"
#include "common/path_text.h"
#include "common/win/security.h"
#include "common/win/text.h"
#include "support/temp_dir.h"
#include "support/win/under_wine.h"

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

// The names in a folder, through the wide calls (std::filesystem cannot list beyond MAX_PATH).
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    HANDLE find = ::FindFirstFileW((common::win::extended_path(folder) + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return {"<cannot list: " + common::win::error_text(::GetLastError()) + ">"};
    do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(common::win::narrow(name));
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

void remove_tree(const fs::path& folder) {
    for (const auto& name : names_in(folder)) {
        const auto entry = common::win::extended_path(folder / common::path_from_utf8(name));
        ::SetFileAttributesW(entry.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (!::DeleteFileW(entry.c_str())) remove_tree(folder / common::path_from_utf8(name));
    }
    ::RemoveDirectoryW(common::win::extended_path(folder).c_str());
}

struct FileCase {
    const char* name;
    // Makes the target's folder and returns the target; may put an old file there.
    fs::path (*prepare)(const fs::path& dir);
    // Whether the save must succeed; a case that may go either way (the system decides)
    // must still leave the old or the new content whole.
    enum { saves, refused_or_saves } outcome;
};

const FileCase file_cases[] = {
    {"replaces an existing file",
     [](const fs::path& dir) {
         EXPECT_TRUE(common::write_file_atomically(dir / "a.json", "old"));
         return dir / "a.json";
     },
     FileCase::saves},
    // Windows refuses to replace a read-only file (wine replaces it): either way no
    // temporary stays and the content is whole.
    {"a read-only target",
     [](const fs::path& dir) {
         EXPECT_TRUE(common::write_file_atomically(dir / "ro.json", "old"));
         EXPECT_TRUE(
             ::SetFileAttributesW(common::win::extended_path(dir / "ro.json").c_str(), FILE_ATTRIBUTE_READONLY));
         return dir / "ro.json";
     },
     FileCase::refused_or_saves},
    {"a name outside ASCII", [](const fs::path& dir) { return dir / common::path_from_utf8("Grüße – € 日本.json"); },
     FileCase::saves},
    {"a path longer than MAX_PATH",
     [](const fs::path& dir) {
         fs::path deep = dir;
         for (int i = 0; i < 6; ++i) {
             deep /= std::string(50, static_cast<char>('a' + i));
             EXPECT_TRUE(::CreateDirectoryW(common::win::extended_path(deep).c_str(), nullptr));
         }
         EXPECT_GT(deep.native().size(), 300u);
         return deep / "config.json";
     },
     FileCase::saves},
};

TEST(AtomicFileWindows, FileCases) {
    for (const auto& c : file_cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path target = c.prepare(dir.path());
        const fs::path folder = target.parent_path();
        const auto before = names_in(folder);
        const auto name = common::path_to_utf8(target.filename());

        auto result = common::write_file_atomically(target, "new");
        if (c.outcome == FileCase::saves) {
            EXPECT_TRUE(result) << result.error();
        }
        if (!result) {
            EXPECT_EQ(result.step(), common::AtomicWriteResult::Step::rename);
            EXPECT_NE(result.os_error(), 0);
            EXPECT_NE(result.error().find("rename"), std::string::npos) << result.error();
        }
        EXPECT_EQ(content_of(target), result ? "new" : "old");
        // Nothing but the target is new in its folder: no temporary stays behind.
        auto expected_names = before;
        if (std::find(before.begin(), before.end(), name) == before.end()) expected_names.push_back(name);
        std::sort(expected_names.begin(), expected_names.end());
        EXPECT_EQ(names_in(folder), result ? expected_names : before);
        remove_tree(dir.path());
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
    // Protected, so nothing comes from the folder (wine keeps the entries but does not report
    // the protection flag through GetNamedSecurityInfoW); the user and SYSTEM alone.
    if (!test_support::running_under_wine()) {
        EXPECT_TRUE(sddl.starts_with("D:P")) << sddl;
    }
    EXPECT_EQ(sddl.find("ID;"), std::string::npos) << sddl;  // no inherited entry
    EXPECT_NE(sddl.find(";;;SY)"), std::string::npos) << sddl;
    EXPECT_NE(sddl.find(common::win::narrow(common::win::current_user_sid()) + ")"), std::string::npos) << sddl;
    EXPECT_EQ(std::count(sddl.begin(), sddl.end(), '('), 2) << sddl;
    EXPECT_EQ(content_of(file), "secret");
}

TEST(AtomicFileWindows, AnOwnerChangeIsRefusedNotIgnored) {
    TempDir dir;
    auto result =
        common::write_file_atomically(dir.path() / "ipc.json", "x", {0600, common::AtomicWriteOptions::Owner{1, 1}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.os_error(), ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ReadWholeFileWindows, GivesTheSystemsErrorText) {
    TempDir dir;
    auto missing = common::read_whole_file(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), common::win::error_text(ERROR_FILE_NOT_FOUND));
}

}  // namespace
