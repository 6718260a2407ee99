#include "updater/download.h"

#include "platform/update_files.h"
#include "updater/tests/relay_fixture.h"

#include "support/file_text.h"
#include "support/os.h"
#include "updater/sha256.h"
#include <zip.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <set>

namespace nimbra::updater {
namespace {

namespace fs = std::filesystem;
using relay::ScriptedAnswer;
using relay::UpdateRequestRecord;

const std::string interrupted = "Download unterbrochen";
const std::string checksum = "Prüfsumme (SHA-256) des Update-Pakets stimmt nicht überein";
const std::string not_loaded = "Update-Paket konnte nicht geladen werden";
const std::string no_folder = "Temporäres Update-Verzeichnis nicht erstellbar";

// A ZIP package with both programs (and some padding to make it `padding` bytes larger);
// `maker` goes into the programs' bytes.
std::string zip_package(const fs::path& scratch, std::size_t padding = 0, const std::string& maker = "") {
    const fs::path path = scratch / "built.zip";
    int error = 0;
    zip_t* z = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z) throw std::runtime_error("zip_open failed");
    const std::string client = "MZ client" + maker, server = "MZ server" + maker;
    std::string fill(padding, '\0');
    for (std::size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<char>((i * 2654435761u) >> 13);
    auto add = [&](const char* name, const std::string& content) {
        zip_source_t* source = zip_source_buffer(z, content.data(), content.size(), 0);
        const zip_int64_t index = zip_file_add(z, name, source, ZIP_FL_ENC_UTF_8);
        zip_set_file_compression(z, index, ZIP_CM_STORE, 0);
    };
    add("Nimbra Support.exe", client);
    add("pylk.exe", server);
    if (padding) add("padding.bin", fill);
    if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class PrepareUpdate : public test::UpdateRelay {
protected:
    PrepareUpdate() {
        fs::create_directories(install);
        settings.http.environment = &environment;
        settings.temp_root = temp.path();
        package = zip_package(scratch.path(), 256 * 1024);
        test::write_file(serve / "pkg.zip", package);
    }

    AvailableUpdate update_for(const std::string& bytes, std::string filename = "pkg.zip") const {
        return AvailableUpdate{.current_version = std::string(app_version),
                               .version = "0.6.0 beta/1",
                               .url = server->http_url() + "/downloads/pkg.zip",
                               .filename = std::move(filename),
                               .sha256 = sha256_hex(bytes),
                               .size = bytes.size()};
    }

    common::Result<PreparedUpdate> prepare(AvailableUpdate update, std::vector<unsigned>* progress = nullptr) {
        ProgressCallback report;
        if (progress) report = [progress](std::uint8_t p) { progress->push_back(p); };
        DownloadSettings with = settings;
        return test::run_task(runtime, prepare_update(std::move(update), std::move(report), std::move(with)));
    }

    fs::path folder() const { return temp.path() / ("nimbra-update-0.6.0_beta_1-" + platform::process_id_text()); }
    void answer_package(ScriptedAnswer answer) {
        server->update_api().script([answer](const UpdateRequestRecord& r) -> std::optional<ScriptedAnswer> {
            if (r.target == "/downloads/pkg.zip") return answer;
            return std::nullopt;
        });
    }

    test_support::TempDir temp, install_root, scratch;
    fs::path install = install_root / "app";
    std::optional<platform::ScopedRunningExecutable> executable{
        std::in_place, [this] { return common::Result<fs::path>(install / "Nimbra-Support"); }};
    DownloadSettings settings;
    std::string package;
};

TEST(PackageNames, FolderAndFileNames) {
    const std::string pid = platform::process_id_text();
    EXPECT_EQ(update_folder_name("1.4.0 beta"), "nimbra-update-1.4.0_beta-" + pid);
    EXPECT_EQ(update_folder_name("a/b\\c d\u00e9"), "nimbra-update-a_b_c_d\u00e9-" + pid);
    const std::pair<const char*, const char*> names[] = {
        {"Setup.EXE", "package.exe"}, {"x.exe", "package.exe"},      {".exe", "package.exe"},
        {"exe", "package.zip"},       {"update.zip", "package.zip"}, {"update.tar.gz", "package.zip"},
        {"noext", "package.zip"},     {"client.DMG", "package.dmg"},
    };
    for (const auto& [name, expected] : names) EXPECT_EQ(package_file_name(name), expected) << name;
}

TEST_F(PrepareUpdate, DownloadsChecksAndUnpacksWithRisingProgress) {
    fs::create_directories(folder() / "old");
    test::write_file(folder() / "old" / "leftover", "x");
    answer_package(ScriptedAnswer{.body = package, .piece = 16 * 1024});
    std::vector<unsigned> progress;
    auto prepared = prepare(update_for(package), &progress);
    ASSERT_TRUE(prepared) << prepared.error() << ": " << prepared.cause();
    EXPECT_EQ(prepared->version, "0.6.0 beta/1");
    EXPECT_EQ(prepared->temp_dir, folder());
    EXPECT_EQ(prepared->package_path, folder() / "extracted");
    EXPECT_TRUE(fs::is_regular_file(folder() / "extracted" / "pylk.exe"));
    EXPECT_FALSE(fs::exists(folder() / "package.zip"));
    EXPECT_FALSE(fs::exists(folder() / "old")) << "the leftover folder was replaced";
    EXPECT_EQ(test_support::access_beyond_owner(folder()), "");

    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100u);
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1], progress[i]) << "at " << i;
    EXPECT_GT(progress.size(), 2u);
}

TEST_F(PrepareUpdate, AnExePackageStaysAsItIs) {
    const std::string exe = "MZ the new client";
    test::write_file(serve / "pkg.zip", exe);
    auto prepared = prepare(update_for(exe, "Setup.EXE"));
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->package_path, folder() / "package.exe");
    EXPECT_FALSE(fs::is_symlink(prepared->package_path));
    EXPECT_EQ(test_support::access_beyond_owner(prepared->package_path), "");
}

// Without an announced length the manifest's size is the total; with none at all every
// report is 0.
TEST_F(PrepareUpdate, ChunkedRepliesUseTheManifestSize) {
    answer_package(ScriptedAnswer{.body = package, .chunked = true, .piece = 64 * 1024});
    std::vector<unsigned> progress;
    auto prepared = prepare(update_for(package), &progress);
    ASSERT_TRUE(prepared) << prepared.error() << ": " << prepared.cause();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100u);

    fs::remove_all(folder());
    progress.clear();
    AvailableUpdate unsized = update_for(package);
    unsized.size = 0;
    prepared = prepare(unsized, &progress);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(progress, std::vector<unsigned>{0});
}

// Every failure after the folder was made leaves no folder behind.
TEST_F(PrepareUpdate, FailuresLeaveNoFolder) {
    struct Case {
        std::string name;
        std::optional<ScriptedAnswer> answer;
        std::function<void(AvailableUpdate&)> change;
        std::string expected;
    };
    const std::string short_body = package.substr(0, package.size() - 100);
    const std::vector<Case> cases = {
        {"404", ScriptedAnswer{.status = 404, .body = "gone"}, {}, "Download fehlgeschlagen (HTTP 404 Not Found)"},
        {"503", ScriptedAnswer{.status = 503}, {}, "Download fehlgeschlagen (HTTP 503 Service Unavailable)"},
        {"wrong digest", std::nullopt, [](AvailableUpdate& u) { u.sha256 = std::string(64, '0'); }, checksum},
        {"empty digest", std::nullopt, [](AvailableUpdate& u) { u.sha256 = ""; }, checksum},
        {"ended early, cleanly", ScriptedAnswer{.body = short_body, .chunked = true}, {}, checksum},
        {"ended early, mid-body", ScriptedAnswer{.body = package, .end_after = package.size() / 2}, {}, interrupted},
        {"announced above the size", ScriptedAnswer{.body = package + "more"}, {}, interrupted},
        {"longer than the size", ScriptedAnswer{.body = package + "more", .chunked = true}, {}, interrupted},
        {"not a ZIP", ScriptedAnswer{.body = std::string(1000, 'x')},
         [](AvailableUpdate& u) {
             u.sha256 = sha256_hex(std::string(1000, 'x'));
             u.size = 1000;
         },
         "Ungültiges ZIP-Archiv"},
        {"redirect to another origin",
         ScriptedAnswer::redirect("http://localhost:" + std::to_string(server->port()) + "/downloads/pkg.zip"),
         {},
         not_loaded},
        {"redirect to https at the same host",
         ScriptedAnswer::redirect("https://127.0.0.1:" + std::to_string(server->port()) + "/downloads/pkg.zip"),
         {},
         not_loaded},
        {"unparsable URL", std::nullopt, [](AvailableUpdate& u) { u.url = "http://[::1"; }, not_loaded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.answer) answer_package(*c.answer);
        else server->update_api().script({});
        AvailableUpdate update = update_for(package);
        if (c.change) c.change(update);
        const std::size_t before = server->update_api().requests().size();
        auto prepared = prepare(update);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error(), c.expected) << prepared.cause();
        EXPECT_FALSE(fs::exists(folder()));
        if (c.name.starts_with("redirect")) {
            EXPECT_EQ(server->update_api().requests().size() - before, 1u) << "the redirect was followed";
        }
    }
}

TEST_F(PrepareUpdate, AnUnsizedBodyIsCutAtTheBuildBound) {
    settings.max_package_bytes = 1000;
    answer_package(ScriptedAnswer{.body = package, .chunked = true});
    AvailableUpdate update = update_for(package);
    update.size = 0;
    auto prepared = prepare(update);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), interrupted);
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(PrepareUpdate, ARedirectWithinTheOriginIsFollowed) {
    server->update_api().script([](const UpdateRequestRecord& r) -> std::optional<ScriptedAnswer> {
        if (r.target == "/downloads/pkg.zip")
            return ScriptedAnswer::redirect("/downloads/../downloads/real.zip?x", 308);
        return std::nullopt;
    });
    test::write_file(serve / "real.zip", package);
    auto prepared = prepare(update_for(package));
    ASSERT_TRUE(prepared) << prepared.error() << ": " << prepared.cause();
    auto requests = server->update_api().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/downloads/real.zip?x");
}

TEST_F(PrepareUpdate, AReadOnlyInstallFolderStopsBeforeAnything) {
#ifdef _WIN32
    // Wine refuses its one user no write: a "folder" that is a file takes no new file either.
    test::write_file(scratch / "a-file", "x");
    const fs::path read_only = scratch / "a-file";
#else
    // /proc/self takes no new file, not even from root.
    const fs::path read_only = "/proc/self";
#endif
    executable.reset();
    executable.emplace([read_only] { return common::Result<fs::path>(read_only / "exe"); });
    auto prepared = prepare(update_for(package));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "Installationsordner (" + read_only.string() +
                                    ") ist schreibgeschützt – bitte als Administrator starten oder manuell "
                                    "aktualisieren.");
    EXPECT_TRUE(server->update_api().requests().empty());
    EXPECT_FALSE(fs::exists(folder()));
}

// Another local user may plant a folder or a link under the predictable name; it is never
// taken over nor removed, and the update goes on in a folder whose name nobody can foresee.
// Tests run as root in CI; the planting is done as "nobody".
TEST_F(PrepareUpdate, WhatAnotherUserPlantedIsLeftAloneAndAnotherNameIsTaken) {
#ifdef _WIN32
    GTEST_SKIP() << "planting as another user needs a second user (wine has one)";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "planting as another user needs root";
    fs::permissions(temp.path(), fs::perms::all | fs::perms::sticky_bit);
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const fs::path target = scratch / "elsewhere";
    fs::create_directories(target);
    fs::permissions(scratch.path(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(target, fs::perms::all);
    const std::string plants[] = {
        as_nobody + "mkdir '" + folder().string() + "'",
        as_nobody + "ln -s '" + target.string() + "' '" + folder().string() + "'",
    };
    std::set<fs::path> taken;
    for (const auto& plant : plants) {
        SCOPED_TRACE(plant);
        ASSERT_EQ(std::system(plant.c_str()), 0);
        struct stat before {};
        ASSERT_EQ(::lstat(folder().c_str(), &before), 0);
        auto prepared = prepare(update_for(package));
        ASSERT_TRUE(prepared) << prepared.error() << ": " << prepared.cause();
        const fs::path used = prepared->temp_dir;
        EXPECT_EQ(used.parent_path(), temp.path());
        const std::string prefix = folder().filename().string() + "-";
        EXPECT_EQ(used.filename().string().rfind(prefix, 0), 0u) << used;
        EXPECT_EQ(used.filename().string().size(), prefix.size() + 6) << used;
        EXPECT_TRUE(taken.insert(used).second) << "the same name twice: " << used;
        struct stat made {};
        ASSERT_EQ(::lstat(used.c_str(), &made), 0);
        EXPECT_TRUE(S_ISDIR(made.st_mode));
        EXPECT_EQ(made.st_mode & 07777, 0700u);
        EXPECT_EQ(made.st_uid, ::geteuid());
        EXPECT_EQ(prepared->package_path, used / "extracted");
        EXPECT_TRUE(fs::is_regular_file(used / "extracted" / "pylk.exe"));

        struct stat after {};
        ASSERT_EQ(::lstat(folder().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, 65534u);
        EXPECT_TRUE(fs::is_empty(target));
        const std::string remove = as_nobody + "rm -rf '" + folder().string() + "'";
        ASSERT_EQ(std::system(remove.c_str()), 0);
    }
#endif
}

// In a temporary folder that everybody may write to, without the sticky bit, another
// account renames the update folder away during the download and puts a link to a folder
// of its own, with a package of its own, in its place. The verified package is unpacked
// from the file that was written, into the folder that was made: nothing of the other
// account's is read, nothing is written into its folder, and since the paths handed on no
// longer lead to what was prepared, the update stops.
TEST_F(PrepareUpdate, AFolderSwappedForALinkDuringTheDownloadIsNeitherReadNorWrittenThrough) {
#ifdef _WIN32
    GTEST_SKIP() << "a folder held open cannot be renamed on Windows";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "swapping as another user needs root";
    fs::permissions(temp.path(), fs::perms::all);  // world-writable, no sticky bit
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const fs::path theirs = scratch / "theirs";
    fs::create_directories(theirs / "extracted");
    test::write_file(theirs / "package.zip", zip_package(scratch.path(), 0, " of theirs"));
    fs::permissions(scratch.path(), fs::perms::others_exec, fs::perm_options::add);
    ASSERT_EQ(std::system(("chown -R 65534:65534 '" + theirs.string() + "'").c_str()), 0);
    const fs::path moved = temp.path() / "moved-away";
    const std::string swap = as_nobody + "sh -c \"mv '" + folder().string() + "' '" + moved.string() + "' && ln -s '" +
                             theirs.string() + "' '" + folder().string() + "'\"";

    answer_package(ScriptedAnswer{.body = package, .piece = 16 * 1024});
    bool swapped = false;
    ProgressCallback during_download = [&](std::uint8_t) {
        if (!std::exchange(swapped, true)) {
            EXPECT_EQ(std::system(swap.c_str()), 0);
        }
    };
    DownloadSettings with = settings;
    auto prepared = test::run_task(runtime, prepare_update(update_for(package), during_download, std::move(with)));
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(fs::is_symlink(folder()));
    EXPECT_FALSE(prepared) << "prepared through the other account's link: " << prepared->package_path;
    if (!prepared) {
        EXPECT_EQ(prepared.error(), "Temporäres Update-Verzeichnis wurde während des Updates verändert");
    }
    EXPECT_TRUE(fs::is_empty(theirs / "extracted")) << "written into the other account's folder";
    EXPECT_EQ(test_support::read_file(moved / "extracted" / "pylk.exe"), "MZ server")
        << "not unpacked from the verified file";
    fs::remove_all(moved);
#endif
}

// Where no folder can be made at all (the temporary folder is a file), the update stops.
TEST_F(PrepareUpdate, NoFolderAtAllStopsTheUpdate) {
    test::write_file(scratch / "a-file", "x");
    settings.temp_root = scratch / "a-file";
    auto prepared = prepare(update_for(package));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), no_folder);
    EXPECT_TRUE(server->update_api().requests().empty());
}

}  // namespace
}  // namespace nimbra::updater
