#include "updater/package.h"

#include "platform/child_process.h"
#include "platform/update_files.h"
#include "support/os.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <vector>
#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <zip.h>
#include <zlib.h>

namespace {
namespace fs = std::filesystem;
using nimbra::updater::check_install_dir_writable;
using nimbra::updater::extract_update_package;
using nimbra::updater::is_safe_entry_name;

const std::string unsafe = "Unsicherer Pfad im Update-Archiv blockiert";
const std::string not_found = "Nimbra Support.exe und pylk.exe wurden im Update-Paket nicht gefunden";
const std::string invalid_zip = "Ungültiges ZIP-Archiv";

struct Entry {
    Entry(std::string name, std::string content, std::optional<std::uint32_t> unix_mode = std::nullopt,
          bool encrypted = false)
        : name(std::move(name)), content(std::move(content)), unix_mode(unix_mode), encrypted(encrypted) {}
    std::string name;
    std::string content;
    std::optional<std::uint32_t> unix_mode;  // the full st_mode, type bits included
    bool encrypted = false;
};

// An archive written with libzip's writer.
void write_zip(const fs::path& path, const std::vector<Entry>& entries) {
    int error = 0;
    zip_t* z = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(z, nullptr) << error;
    for (const Entry& e : entries) {
        zip_int64_t index;
        if (!e.name.empty() && e.name.back() == '/') {
            index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
            ASSERT_NE(source, nullptr);
            index = zip_file_add(z, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        }
        ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(z);
        if (e.unix_mode) {
            ASSERT_EQ(zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16), 0);
        }
    }
    ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

// An archive of stored entries written byte by byte: names may hold any bytes, names may
// repeat, and the central directory may list the entries in another order than they lie. An
// encrypted entry carries the encryption flag alone (the reader needs no crypto library to
// refuse it).
std::string raw_zip(const std::vector<Entry>& entries, const std::vector<std::size_t>& central_order = {}) {
    auto u16 = [](std::string& s, unsigned v) { s += {char(v & 0xFF), char((v >> 8) & 0xFF)}; };
    auto u32 = [&](std::string& s, std::uint32_t v) { u16(s, v & 0xFFFF), u16(s, v >> 16); };
    std::string out, central;
    std::vector<std::uint32_t> offsets;
    for (const Entry& e : entries) {
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size())));
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        const unsigned flags = e.encrypted ? 0x0801 : 0x0800;
        u32(out, 0x04034b50), u16(out, 20), u16(out, flags), u16(out, 0), u16(out, 0), u16(out, 0x21);
        u32(out, crc), u32(out, e.content.size()), u32(out, e.content.size());
        u16(out, e.name.size()), u16(out, 0);
        out += e.name + e.content;
    }
    std::vector<std::size_t> order = central_order;
    if (order.empty())
        for (std::size_t i = 0; i < entries.size(); ++i) order.push_back(i);
    for (std::size_t i : order) {
        const Entry& e = entries[i];
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size())));
        u32(central, 0x02014b50), u16(central, (3 << 8) | 20), u16(central, 20),
            u16(central, e.encrypted ? 0x0801 : 0x0800);
        u16(central, 0), u16(central, 0), u16(central, 0x21);
        u32(central, crc), u32(central, e.content.size()), u32(central, e.content.size());
        u16(central, e.name.size()), u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0);
        u32(central, e.unix_mode.value_or(0100644) << 16), u32(central, offsets[i]);
        central += e.name;
    }
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, order.size()), u16(out, order.size());
    u32(out, central.size()), u32(out, central_offset), u16(out, 0);
    return out;
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every path below `dir`, relative, "/" after folders, sorted; links marked with " ->".
std::vector<std::string> tree_of(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), dir).generic_string();
        if (it->is_symlink()) rel += " ->";
        else if (it->is_directory()) rel += "/";
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

using Tree = std::vector<std::string>;

class Package : public ::testing::Test {
protected:
    test_support::TempDir tmp;
    fs::path package = tmp / "package.zip";
    fs::path out = tmp / "extracted";

    void SetUp() override { fs::create_directory(out); }

    common::Result<fs::path> extract() { return extract_update_package(package, out); }
    // An empty extraction folder again, for the next row of a table.
    void fresh_out() {
        fs::remove_all(out);
        fs::create_directory(out);
    }
};

const Entry client{"Nimbra Support.exe", "MZ client"};
const Entry server{"pylk.exe", "MZ server"};

TEST(EntryNames, PathRuleTable) {
    const std::pair<std::string_view, bool> cases[] = {
        {"../x", false},
        {"a/../../x", false},
        {"/x", false},
        {"\\x", false},
        {"C:x", false},
        {"C:\\x", false},
        {"c:/x", false},
        {"\\\\srv\\share\\x", false},
        {"//srv/share/x", false},
        {"\\\\?\\C:\\x", false},
        {"\\\\.\\pipe\\x", false},
        {"..\\x", false},
        {"a\\..\\..\\x", false},
        {"..", false},
        {std::string_view("a\0b", 3), false},
        {"./x", true},
        {"a/./x", true},
        {"a/../x", true},
        {"x", true},
        {"a//b", true},
        {"a\\b", true},
        {"..a/b..", true},
        {"1:x", true},
        {"a/C:x", true},
        {"a/..", true},
        {".", true},
        {"tools/", true},
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(is_safe_entry_name(name), safe) << name;
}

// Each accepted name lands where its folded path says, inside the extraction folder; each
// refused one writes nothing.
TEST_F(Package, NamesLandInsideOrNowhere) {
    const std::pair<std::string, Tree> accepted[] = {
        {"./x", {"x"}},
        {"a/./x", {"a/", "a/x"}},
        {"a/../x", {"x"}},  // folded: "a" is never made
        {"a\\b.txt", {"a/", "a/b.txt"}},
        {"a//b/", {"a/", "a/b/"}},
        {"tools/", {"tools/"}},
    };
    for (const auto& [name, tree] : accepted) {
        fresh_out();
        write_zip(package, {{name, "data"}});
        auto r = extract();
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), not_found) << name;
        EXPECT_EQ(tree_of(out), tree) << name;
    }
    for (std::string name : {"../x", "a/../../x", "/x", "\\x", "C:x", "C:\\x", "\\\\srv\\share\\x"}) {
        fresh_out();
        write_zip(package, {{name, "data"}});
        auto r = extract();
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), unsafe) << name;
        EXPECT_EQ(tree_of(tmp.path()), (Tree{"extracted/", "package.zip"})) << name;
    }
}

// A file entry that names a folder ("a/.", "b/c/..") makes its folders, then fails as an
// unfolded name would: no file takes the folder's name.
TEST_F(Package, AFileEntryNamingAFolderFails) {
    for (std::string name : {"a/.", "b/c/..", "."}) {
        fresh_out();
        write_zip(package, {{name, "data"}});
        auto r = extract();
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), std::make_error_code(std::errc::is_a_directory).message()) << name;
    }
    EXPECT_EQ(tree_of(out), Tree{});
    fresh_out();
    write_zip(package, {{"b/c/..", "data"}});
    EXPECT_FALSE(extract());
    EXPECT_EQ(tree_of(out), (Tree{"b/"}));
}

// libzip hands a NUL inside a name over as a blank, so the name is never cut short.
TEST_F(Package, ANulInANameIsNeverCutShort) {
    write_file(package, raw_zip({client, {std::string("pylk.exe\0.txt", 13), "MZ server"}}));
    auto r = extract();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), not_found);
    EXPECT_EQ(tree_of(out), (Tree{"Nimbra Support.exe", "pylk.exe .txt"}));
}

TEST_F(Package, ProgramsAtTheTopLevelWinOverASubFolder) {
    write_zip(package, {client, server, {"app/Nimbra Support.exe", "a"}, {"app/pylk.exe", "b"}});
    auto r = extract();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, out);
    EXPECT_EQ(read_file(out / "pylk.exe"), "MZ server");
    EXPECT_EQ(read_file(out / "app/pylk.exe"), "b");
}

TEST_F(Package, ProgramsInOneSubFolder) {
    write_zip(package, {{"app/Nimbra Support.exe", "a"}, {"app/pylk.exe", "b"}, {"readme.txt", "r"}});
    auto r = extract();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, out / "app");
}

TEST_F(Package, OfTwoQualifyingFoldersTheListingsFirstWins) {
    write_zip(package, {{"one/Nimbra Support.exe", "1"},
                        {"one/pylk.exe", "1"},
                        {"two/Nimbra Support.exe", "2"},
                        {"two/pylk.exe", "2"}});
    auto r = extract();
    ASSERT_TRUE(r) << r.error();
    auto listed = nimbra::platform::Folder::open(out)->list();
    ASSERT_TRUE(listed);
    EXPECT_EQ(*r, out / listed->front());
}

TEST_F(Package, ProgramsTooDeepOrApartAreNotFound) {
    for (const std::vector<Entry>& entries :
         {std::vector<Entry>{{"a/b/Nimbra Support.exe", "1"}, {"a/b/pylk.exe", "1"}},
          std::vector<Entry>{{"a/Nimbra Support.exe", "1"}, {"b/pylk.exe", "1"}},
          std::vector<Entry>{client, {"pylk.exe/", ""}}}) {
        fresh_out();
        write_zip(package, entries);
        auto r = extract();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), not_found);
    }
}

TEST_F(Package, ARefusedEntryAfterGoodOnesFailsAndKeepsThem) {
    write_zip(package, {client, {"tools/", ""}, {"../escape", "x"}, server});
    auto r = extract();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), unsafe);
    EXPECT_EQ(tree_of(out), (Tree{"Nimbra Support.exe", "tools/"}));
    EXPECT_FALSE(fs::exists(tmp / "escape"));
}

TEST_F(Package, TheLaterOfTwoEntriesOfOneNameWins) {
    write_file(package, raw_zip({client, {"pylk.exe", "first, longer content"}, {"pylk.exe", "MZ second"}}));
    auto r = extract();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(out / "pylk.exe"), "MZ second");
}

// Entries are visited in the order of the central directory, not in the order they lie.
TEST_F(Package, TheCentralDirectoryDecidesTheOrder) {
    write_file(package, raw_zip({client, {"pylk.exe", "lies first"}, {"pylk.exe", "lies last"}}, {2, 0, 1}));
    auto r = extract();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(out / "pylk.exe"), "lies first");
}

TEST_F(Package, LinkAndSpecialEntriesAreRefused) {
    for (std::uint32_t mode : {0120777u, 0020644u, 0060644u, 0010644u, 0140755u}) {
        fresh_out();
        write_zip(package, {client, {"pylk.exe", "/etc/passwd", mode}});
        auto r = extract();
        ASSERT_FALSE(r) << std::oct << mode;
        EXPECT_EQ(r.error(), unsafe);
        EXPECT_EQ(tree_of(out), (Tree{"Nimbra Support.exe"}));
    }
    // Regular files and folders made on Unix pass, their modes are not taken over.
    fresh_out();
    write_zip(package, {{"Nimbra Support.exe", "MZ", 0104777u}, {"bin/", "", 0040700u}, {"pylk.exe", "MZ", 0100000u}});
    auto r = extract();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(fs::status(out / "Nimbra Support.exe").permissions() & fs::perms::set_uid, fs::perms::none);
}

// What is already in the extraction folder is never followed: a link planted as a folder
// or as a file of the archive stops the extraction before anything is written through it.
TEST_F(Package, LinksInTheExtractionFolderAreNeverFollowed) {
    if (auto why = test_support::symlinks_unavailable()) GTEST_SKIP() << *why;
    const fs::path elsewhere = tmp / "elsewhere";
    fs::create_directory(elsewhere);
    write_file(elsewhere / "pylk.exe", "kept");
    test_support::make_symlink(elsewhere, out / "app");
    write_zip(package, {{"app/pylk.exe", "MZ"}});
    auto r = extract();
    ASSERT_FALSE(r);
    fs::remove(out / "app");
    test_support::make_symlink(elsewhere / "pylk.exe", out / "pylk.exe");
    write_zip(package, {{"pylk.exe", "MZ"}});
    r = extract();
    ASSERT_FALSE(r);
    EXPECT_EQ(read_file(elsewhere / "pylk.exe"), "kept");
    EXPECT_EQ(tree_of(elsewhere), (Tree{"pylk.exe"}));

    // A link found in the folder search is not a program and not a folder to look into.
    fs::remove(out / "pylk.exe");
    fs::create_directory(elsewhere / "app");
    write_file(elsewhere / "app/Nimbra Support.exe", "MZ");
    write_file(elsewhere / "app/pylk.exe", "MZ");
    test_support::make_symlink(elsewhere / "app", out / "app");
    test_support::make_symlink(elsewhere / "app/pylk.exe", out / "pylk.exe");
    write_zip(package, {client});
    r = extract();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), not_found);
}

TEST_F(Package, APackageThatIsALinkIsNotOpened) {
    if (auto why = test_support::symlinks_unavailable()) GTEST_SKIP() << *why;
    const fs::path real = tmp / "real.zip";
    write_zip(real, {client, server});
    test_support::make_symlink(real, package);
    auto r = extract();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ZIP-Datei konnte nicht geöffnet werden");
    EXPECT_FALSE(r.cause().empty());
    fs::remove(package);
    r = extract();
    EXPECT_EQ(r.error(), "ZIP-Datei konnte nicht geöffnet werden");
}

TEST_F(Package, AnEncryptedEntryFailsWithTheReadersMessage) {
    write_file(package, raw_zip({client, {"pylk.exe", "MZ", std::nullopt, true}}));
    auto r = extract();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error(), unsafe);
    EXPECT_NE(r.error(), not_found);
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(tree_of(out), (Tree{"Nimbra Support.exe"}));
}

TEST_F(Package, KindByExtensionAndExecutablePackages) {
    struct Case {
        std::string file;
        std::string bytes;
        std::string message;  // empty: the package's own path
    };
    const Case cases[] = {
        {"package.EXE", "MZ\x90\x00rest", ""},
        {"update.exe", "MZ", ""},
        {"empty.exe", "", "Update-EXE ist leer"},
        {"one.exe", "M", "Update-EXE ist leer"},
        {"zip.exe", raw_zip({client, server}), "Heruntergeladene Datei ist keine gültige Windows-EXE"},
        {"package.zip", "MZ not a zip", invalid_zip},
        {"empty.zip", "", invalid_zip},
        {"package.dmg", "MZ not a zip", invalid_zip},
        {"package", "MZ not a zip", invalid_zip},
        {".exe", "MZ not a zip", invalid_zip},
        {"package.exe.zip", "MZ not a zip", invalid_zip},
    };
    for (const auto& c : cases) {
        const fs::path file = tmp / c.file;
        write_file(file, c.bytes);
        auto r = extract_update_package(file, out);
        if (c.message.empty()) {
            ASSERT_TRUE(r) << c.file << ": " << r.error();
            EXPECT_EQ(*r, file);
        } else {
            ASSERT_FALSE(r) << c.file;
            EXPECT_EQ(r.error(), c.message) << c.file;
        }
        EXPECT_TRUE(fs::is_empty(out)) << c.file;
    }
    auto missing = extract_update_package(tmp / "missing.exe", out);
    EXPECT_EQ(missing.error(), "Heruntergeladene EXE nicht lesbar");
    // A ZIP of either name is unpacked.
    const fs::path renamed = tmp / "package.dmg";
    write_file(renamed, raw_zip({client, server}));
    auto r = extract_update_package(renamed, out);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, out);
}

// Every way through, good or bad, closes what it opened (the reader takes the package's
// descriptor over only when it accepts the archive).
TEST_F(Package, NoDescriptorIsLeftOpen) {
    const std::size_t before = test_support::open_handle_count();
    write_file(tmp / "bad.zip", "PK\x03\x04 not an archive");
    write_file(tmp / "good.exe", "MZ");
    write_zip(package, {client, server, {"../x", ""}});
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(extract_update_package(tmp / "bad.zip", out));
        EXPECT_TRUE(extract_update_package(tmp / "good.exe", out));
        EXPECT_FALSE(extract());
    }
    write_zip(package, {client, server});
    EXPECT_TRUE(extract());
    EXPECT_EQ(test_support::open_handle_count(), before);
}

// check_install_dir_writable: the running executable comes from the seam.
class InstallDir : public ::testing::Test {
protected:
    test_support::TempDir tmp;
    fs::path install = tmp / "install";
    void SetUp() override { fs::create_directory(install); }
    static nimbra::platform::ScopedRunningExecutable executable_at(fs::path p) {
        return nimbra::platform::ScopedRunningExecutable([p] { return common::Result<fs::path>(p); });
    }
};

TEST_F(InstallDir, AWritableFolderIsProbedAndLeftClean) {
    auto scoped = executable_at(install / "Nimbra-Support");
    auto r = check_install_dir_writable();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, install);
    EXPECT_TRUE(fs::is_empty(install));
}

TEST_F(InstallDir, TheRealExecutablesFolder) {
    auto r = check_install_dir_writable();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, nimbra::platform::current_executable()->parent_path());
}

TEST_F(InstallDir, NoPathOrNoParent) {
    {
        nimbra::platform::ScopedRunningExecutable none(
            [] { return common::Result<fs::path>(common::make_error("gone")); });
        auto r = check_install_dir_writable();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Programmpfad konnte nicht ermittelt werden");
        EXPECT_EQ(r.cause(), "gone");
    }
    auto scoped = executable_at("Nimbra-Support");
    auto r = check_install_dir_writable();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Installationsordner nicht gefunden");
}

std::string read_only_message(const fs::path& folder) {
    return "Installationsordner (" + folder.string() +
           ") ist schreibgeschützt – bitte als Administrator starten oder manuell aktualisieren.";
}

// The probe is never written through a link planted under its name.
TEST_F(InstallDir, AProbeNameTakenByALinkIsNotWrittenThrough) {
    if (auto why = test_support::symlinks_unavailable()) GTEST_SKIP() << *why;
    const fs::path target = tmp / "target";
    write_file(target, "kept");
    test_support::make_symlink(target, install / (".nimbra-update-probe-" + nimbra::platform::process_id_text()));
    auto scoped = executable_at(install / "Nimbra-Support");
    auto r = check_install_dir_writable();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), read_only_message(install));
    EXPECT_EQ(read_file(target), "kept");
}

#ifndef _WIN32
// A folder this process may not write to. Tests run as root in CI, where permissions do
// not stop writes: the check then runs in a child that has dropped to the unprivileged
// "nobody" (65534) and reports its message through a pipe. (Wine keeps no file ACL that
// would refuse its one user a write: a Windows run has no such folder to try.)
TEST_F(InstallDir, AReadOnlyFolderGivesTheMessageAndLeavesNoProbe) {
    fs::permissions(install, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(tmp.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    auto scoped = executable_at(install / "Nimbra-Support");
    std::string message;
    if (::geteuid() != 0) {
        auto r = check_install_dir_writable();
        ASSERT_FALSE(r);
        message = r.error();
    } else {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(2);
            auto r = check_install_dir_writable();
            const std::string text = r ? std::string("writable") : r.error();
            (void)!::write(fds[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        char buffer[512];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) message.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(message, read_only_message(install));
    EXPECT_TRUE(fs::is_empty(install));
    fs::permissions(install, fs::perms::owner_all);
}
#endif

}  // namespace
