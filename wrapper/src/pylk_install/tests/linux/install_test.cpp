#include "pylk_install/pylk_install.h"

#include "platform/files.h"
#include "support/build_file.h"
#include "support/file_text.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "win_service/service_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace nimbra::pylk_install {
namespace {

using Vars = std::map<std::string, std::optional<std::string>>;

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

using test_support::read_file;

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// The real file system, with every call that changes something written down.
struct CountingFiles : InstallFiles {
    int changes = 0;
    std::unique_ptr<platform::NewFile> create_file(const fs::path& path) override {
        ++changes;
        return InstallFiles::create_file(path);
    }
    bool rename(const fs::path& from, const fs::path& to) override {
        ++changes;
        return InstallFiles::rename(from, to);
    }
    bool remove_file(const fs::path& path) override {
        ++changes;
        return InstallFiles::remove_file(path);
    }
};

// A rename that fails, after putting `at_target` (if any) where the copy should go, as a
// process that holds the target, or another one that raced us, would.
struct FailingRename : InstallFiles {
    std::optional<std::string> at_target;
    bool rename(const fs::path&, const fs::path& to) override {
        if (at_target) write_file(to, *at_target);
        return false;
    }
};

class PylkInstall : public testing::Test {
protected:
    void SetUp() override { fs::permissions(dir.path(), fs::perms(0755)); }

    const EmbeddedServer server = embedded_server();
    const std::string payload = read_file(PAYLOAD_FILE);
    const std::string name = server_file_name(server.sha256);
    TempDir dir;
    const fs::path folder = dir / "nimbra-support" / "bin";
    // Tests run as root; the unelevated paths are the ones under test unless a test says.
    win_service::ScopedAccountChecks not_elevated{[] { return false; }, [] { return false; }};
};

TEST(Sha256Hex, KnownDigests) {
    EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(PylkInstall, TheLinkedPayloadDescribesItself) {
    ASSERT_FALSE(payload.empty());
    EXPECT_EQ(server.sha256, sha256_hex(payload));
    EXPECT_EQ(name, "pylk-" + std::string(server.sha256.substr(0, 12)) + ".exe");
}

TEST_F(PylkInstall, FirstRunUnpacksAnExecutableCopyAndLaterRunsReuseItUntouched) {
    CountingFiles files;
    auto path = install_pylk_binary(server, folder, files);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, folder / name);
    EXPECT_EQ(read_file(*path), payload);
    EXPECT_EQ(fs::status(*path).permissions(), fs::perms(0755));
    EXPECT_EQ(names_in(folder), std::set<std::string>{name});

    // Another build's copy is left alone on the reuse path, and nothing is written.
    write_file(folder / "pylk-000000000000.exe", "old");
    struct stat before {};
    ASSERT_EQ(::stat(path->c_str(), &before), 0);
    CountingFiles again;
    EXPECT_EQ(install_pylk_binary(server, folder, again), folder / name);
    EXPECT_EQ(again.changes, 0);
    struct stat after {};
    ASSERT_EQ(::stat(path->c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_TRUE(fs::exists(folder / "pylk-000000000000.exe"));
}

TEST_F(PylkInstall, AWrongCopyIsReplacedAndOnlyOtherCopiesAreCleanedUp) {
    ASSERT_TRUE(platform::create_folders(folder));
    write_file(folder / name, payload.substr(0, payload.size() / 2));
    const std::set<std::string> removed{"pylk-000000000000.exe", "pylk-.exe", "pylk-\xff\xfe.exe"};
    const std::set<std::string> kept{
        name + ".tmp.4242",       // a run that ended abnormally
        "PYLK-000000000000.exe",  // other letter case
        "pylk-000000000000.EXE", "pylk-000000000000.exe.old", "other.exe", "notes.txt",
    };
    for (const auto& n : removed) write_file(folder / n, "old build");
    for (const auto& n : kept) write_file(folder / n, "keep");
    fs::create_directory(folder / "pylk-111111111111.exe");  // a folder named like a copy
    write_file(folder / "pylk-111111111111.exe" / "inside", "keep");

    InstallFiles files;
    auto path = install_pylk_binary(server, folder, files);
    ASSERT_TRUE(path);
    EXPECT_EQ(read_file(*path), payload);
    auto expected = kept;
    expected.insert(name);
    expected.insert("pylk-111111111111.exe");
    EXPECT_EQ(names_in(folder), expected);
    EXPECT_EQ(read_file(folder / "pylk-111111111111.exe" / "inside"), "keep");
}

TEST_F(PylkInstall, AFailedRenameHandsOutOnlyAVerifiedCopy) {
    struct Case {
        const char* name;
        std::optional<std::string> at_target;
        bool returned;
    };
    const std::vector<Case> cases{
        {"nothing at the target", std::nullopt, false},
        {"a wrong file at the target", std::string("#!/bin/sh\necho not pylk\n"), false},
        {"the same copy, put there by another process", payload, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir here;
        auto bin = here / "bin";
        FailingRename files;
        files.at_target = c.at_target;
        auto path = install_pylk_binary(server, bin, files);
        EXPECT_EQ(path.has_value(), c.returned);
        if (path) {
            EXPECT_EQ(*path, bin / name);
        }
        std::set<std::string> expected;
        if (c.at_target) expected.insert(name);
        EXPECT_EQ(names_in(bin), expected) << "the temporary file is removed";
    }
}

TEST_F(PylkInstall, DamagedDataGivesNoneAndLeavesNoFile) {
    auto cut = server;
    cut.gzip = server.gzip.first(server.gzip.size() - 100);
    auto corrupt_bytes = std::vector<std::uint8_t>(server.gzip.begin(), server.gzip.end());
    corrupt_bytes[corrupt_bytes.size() / 2] ^= 0x55;
    auto corrupt = server;
    corrupt.gzip = corrupt_bytes;
    auto trailing_bytes = std::vector<std::uint8_t>(server.gzip.begin(), server.gzip.end());
    trailing_bytes.push_back(0);
    auto trailing = server;
    trailing.gzip = trailing_bytes;
    const std::string other_digest(64, 'a');
    auto wrong_digest = server;
    wrong_digest.sha256 = other_digest;
    const std::vector<std::pair<const char*, EmbeddedServer>> cases{{"cut short", cut},
                                                                    {"corrupted", corrupt},
                                                                    {"bytes after the member", trailing},
                                                                    {"another digest", wrong_digest}};
    for (const auto& [label, damaged] : cases) {
        SCOPED_TRACE(label);
        TempDir here;
        InstallFiles files;
        EXPECT_FALSE(install_pylk_binary(damaged, here / "bin", files));
        EXPECT_TRUE(names_in(here / "bin").empty());
    }
}

TEST_F(PylkInstall, TheTemporaryNameIsNeverFollowedThroughALink) {
    ASSERT_TRUE(platform::create_folders(folder));
    write_file(dir / "victim", "untouched");
    auto temporary = folder / (name + ".tmp." + std::to_string(::getpid()));
    fs::create_symlink(dir / "victim", temporary);
    InstallFiles files;
    EXPECT_FALSE(install_pylk_binary(server, folder, files));
    EXPECT_EQ(read_file(dir / "victim"), "untouched");
}

TEST_F(PylkInstall, AFolderOthersCanWriteIntoOrThatIsNotOursGivesNone) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& bin)> spoil;
    };
    const std::vector<Case> cases{
        {"group-writable", [](const fs::path& bin) { fs::permissions(bin, fs::perms(0775)); }},
        {"writable by all", [](const fs::path& bin) { fs::permissions(bin, fs::perms(01777)); }},
        {"a parent writable by all", [](const fs::path& bin) { fs::permissions(bin.parent_path(), fs::perms(0777)); }},
        {"another user's", [](const fs::path& bin) { ASSERT_EQ(::chown(bin.c_str(), 65534, 65534), 0); }},
        {"a link to a folder",
         [](const fs::path& bin) {
             fs::rename(bin, bin.parent_path() / "real");
             fs::create_directory_symlink("real", bin);
         }},
    };
    if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir here;
        fs::permissions(here.path(), fs::perms(0755));
        auto bin = here / "nimbra-support" / "bin";
        ASSERT_TRUE(platform::create_folders(bin));
        c.spoil(bin);
        InstallFiles files;
        EXPECT_FALSE(install_pylk_binary(server, bin, files));
        EXPECT_TRUE(names_in(bin).empty());
    }
}

TEST_F(PylkInstall, NewFoldersAreOursAloneWhateverTheCreationMask) {
    auto old_mask = ::umask(0);
    InstallFiles files;
    auto path = install_pylk_binary(server, folder, files);
    ::umask(old_mask);
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(folder.parent_path()).permissions(), fs::perms(0755));
}

TEST_F(PylkInstall, TheBinFolder) {
    const std::string home = (dir / "home").string();
    const std::string temp = fs::temp_directory_path().string();
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> env;
        fs::path expected;
    };
    const std::vector<Case> cases{
        {"LOCALAPPDATA",
         {{"LOCALAPPDATA", "/srv/local"}, {"XDG_DATA_HOME", "/srv/xdg"}},
         "/srv/local/nimbra-support/bin"},
        {"LOCALAPPDATA empty: relative", {{"LOCALAPPDATA", ""}}, "nimbra-support/bin"},
        {"XDG_DATA_HOME",
         {{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", "/srv/xdg"}},
         "/srv/xdg/nimbra-support/bin"},
        {"a relative XDG_DATA_HOME is passed over",
         {{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", "rel"}, {"HOME", home}},
         fs::path(home) / ".local/share/nimbra-support/bin"},
        {"HOME",
         {{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", home}},
         fs::path(home) / ".local/share/nimbra-support/bin"},
        {"none of them: the temporary folder",
         {{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}},
         fs::path(temp) / "nimbra-support/bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env(c.env);
        EXPECT_EQ(bin_folder(), c.expected);
    }
    win_service::ScopedAccountChecks elevated{[] { return true; }, [] { return true; }};
    ScopedEnv env(Vars{{"ProgramData", "/srv/programdata"}, {"LOCALAPPDATA", "/srv/local"}});
    EXPECT_EQ(bin_folder(), win_service::service_data_dir() / "bin");
    EXPECT_EQ(bin_folder(), fs::path("/srv/programdata/nimbra-support/bin"));
}

TEST_F(PylkInstall, AnEmptyLocalAppDataUnpacksUnderTheWorkingFolder) {
    ScopedEnv env(Vars{{"LOCALAPPDATA", std::string()}});
    auto previous = fs::current_path();
    fs::current_path(dir.path());
    auto path = install_pylk_binary();
    fs::current_path(previous);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, fs::path("nimbra-support/bin") / name);
    EXPECT_EQ(read_file(dir / "nimbra-support/bin" / name), payload);
}

// As an ordinary user (root may write anywhere): the probe, copied where that user can
// run it, unpacks the payload with LOCALAPPDATA pointing into folders made for the case.
TEST_F(PylkInstall, AsAnOrdinaryUserFoldersItCannotWriteGiveNone) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    auto probe = dir / "probe";
    fs::copy_file(INSTALL_PROBE, probe);
    fs::permissions(probe, fs::perms(0755));
    auto run_as_nobody = [&](const fs::path& local) {
        test_support::Process p({"/usr/bin/setpriv",
                                 {"--reuid=65534", "--regid=65534", "--clear-groups", probe.string()},
                                 // The sanitizer's suppressions file lies in a source tree
                                 // that user may not enter; the probe needs none.
                                 {{"LOCALAPPDATA", local.string()},
                                  {"ASAN_OPTIONS", "detect_leaks=0"},
                                  {"TSAN_OPTIONS", "halt_on_error=1"}}});
        auto code = p.wait_exit(std::chrono::seconds(60));
        return std::make_pair(code.value_or(-1), p.stdout_text());
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& local)> prepare;
        bool installs;
    };
    const std::vector<Case> cases{
        {"its own folder", [](const fs::path& local) { ::chown(local.c_str(), 65534, 65534); }, true},
        {"a folder it cannot create", [](const fs::path&) {}, false},
        {"its own bin folder, read-only",
         [](const fs::path& local) {
             ::chown(local.c_str(), 65534, 65534);
             fs::create_directories(local / "nimbra-support/bin");
             for (auto p : {local / "nimbra-support", local / "nimbra-support/bin"}) {
                 ::chown(p.c_str(), 65534, 65534);
                 fs::permissions(p, fs::perms(0555));
             }
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir here;
        fs::permissions(here.path(), fs::perms(0755));
        auto local = here / "local";
        fs::create_directory(local);
        c.prepare(local);
        auto [code, out] = run_as_nobody(local);
        auto expected = (local / "nimbra-support/bin" / name).string();
        if (c.installs) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(out, expected + "\n");
            EXPECT_EQ(read_file(expected), payload);
        } else {
            EXPECT_EQ(code, 1);
            EXPECT_EQ(out, "none\n");
            EXPECT_FALSE(fs::exists(expected));
            if (fs::exists(local / "nimbra-support/bin")) {
                EXPECT_TRUE(names_in(local / "nimbra-support/bin").empty());
            }
        }
    }
}

}  // namespace
}  // namespace nimbra::pylk_install
