#include "files/files_routes.h"
#include "files/paths.h"

#include "common/path_text.h"
#include "platform/files.h"
#include "platform/system.h"
#include "support/file_text.h"
#include "support/os.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace pylk::files {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

unsigned status_of(const Resolved& r) { return std::holds_alternative<fs::path>(r) ? 200 : std::get<1>(r).status; }
std::string error_of(const Resolved& r) {
    if (std::holds_alternative<fs::path>(r)) return "";
    return std::get<std::string>(std::get<1>(r).body);
}

struct ResolveCase {
    std::string path;
    bool must_exist;
    unsigned status;
    std::string error;
};

void expect_resolved(const fs::path& root, const std::vector<ResolveCase>& cases) {
    for (const auto& c : cases) {
        auto r = resolve_path(root, c.path, c.must_exist);
        EXPECT_EQ(status_of(r), c.status) << c.path;
        EXPECT_EQ(error_of(r), c.error) << c.path;
    }
}

TEST(ResolvePath, RefusesWhatCouldLeaveTheRoot) {
    test_support::TempDir tmp;
    const fs::path root = tmp / "share";
    fs::create_directories(root / "docs");
    write_file(root / "docs" / "a.txt", "a");
    expect_resolved(root, {
                              {"", true, 200, ""},
                              {"docs/./a.txt", true, 200, ""},
                              {"docs//a.txt", true, 200, ""},
                              {"a/../b", true, 400, R"({"error":"invalid path"})"},
                              {"..", false, 400, R"({"error":"invalid path"})"},
                              {"/etc", true, 400, R"({"error":"invalid path"})"},
                              {std::string("docs\0x", 6), false, 400, R"({"error":"invalid path"})"},
                          });
    EXPECT_EQ(std::get<fs::path>(resolve_path(root, "new/x", false)), root / "new" / "x");
}

#ifdef _WIN32
constexpr bool windows = true;
#else
constexpr bool windows = false;
#endif

// Windows reads some names as something else than a file in the folder: a drive, a
// stream of another file, a device, or a shorter name (it drops trailing dots and blanks).
// There the resolver and the upload names refuse them; elsewhere they are ordinary names.
TEST(SystemNames, DrivesStreamsAndDevicesAreRefusedOnWindows) {
    struct Case {
        std::string name;
        bool plain_on_windows;
    };
    const std::vector<Case> cases = {
        {"C:x", false},
        {"C:", false},
        {"a.txt:secret", false},
        {"a.txt::$DATA", false},
        {"CON", false},
        {"con", false},
        {"con.txt", false},
        {"Nul.tar.gz", false},
        {"AUX .txt", false},
        {"PRN", false},
        {"COM1", false},
        {"lpt9.log", false},
        {"COM0", false},
        {"com\xC2\xB9", false},
        {"CONIN$", false},
        {"conout$.x", false},
        {"a.", false},
        {"a..", false},
        {"a?", false},
        {"*", false},
        {"a|b", false},
        {"<a>", false},
        {"\"a\"", false},
        {"CONSOLE", true},
        {"COM10", true},
        {"LPT", true},
        {"com1x.txt", true},
        {"xcon", true},
        {".con", true},
        {"a.b", true},
        {"\xC3\xA9t\xC3\xA9 .txt", true},
    };
    test_support::TempDir tmp;
    const fs::path root = tmp / "share";
    fs::create_directories(root);
    for (const auto& c : cases) {
        const bool plain = windows ? c.plain_on_windows : true;
        EXPECT_EQ(platform::plain_name(c.name), plain) << c.name;
        EXPECT_EQ(valid_name(c.name).has_value(), plain) << c.name;
        // Nothing of these names exists: what is not refused is not found.
        expect_resolved(
            root,
            {{c.name, true, plain ? 404u : 400u, plain ? R"({"error":"not found"})" : R"({"error":"invalid path"})"},
             {"docs/" + c.name, false, plain ? 200u : 400u, plain ? "" : R"({"error":"invalid path"})"}});
    }
    // A trailing blank is trimmed from an upload's name before anything else looks at it.
    EXPECT_EQ(valid_name("a "), "a");
    EXPECT_EQ(platform::plain_name("a "), !windows);
}

// The backslash separates components on Windows, so it can also start a UNC or device
// path there; elsewhere it is an ordinary character of a name.
TEST(SystemNames, BackslashesSeparateOnWindowsOnly) {
    test_support::TempDir tmp;
    const fs::path root = tmp / "share";
    fs::create_directories(root / "docs");
    write_file(root / "docs" / "a.txt", "a");
    const std::string invalid = R"({"error":"invalid path"})", missing = R"({"error":"not found"})";
    expect_resolved(root, {
                              {"docs\\a.txt", true, windows ? 200u : 404u, windows ? "" : missing},
                              {"docs/.\\a.txt", true, windows ? 200u : 404u, windows ? "" : missing},
                              {"\\docs", true, windows ? 400u : 404u, windows ? invalid : missing},
                              {R"(\\server\share\x)", false, windows ? 400u : 200u, windows ? invalid : ""},
                              {R"(\\?\C:\x)", false, windows ? 400u : 200u, windows ? invalid : ""},
                              {R"(\\.\PhysicalDrive0)", false, windows ? 400u : 200u, windows ? invalid : ""},
                              {"docs\\..\\..\\x", false, windows ? 400u : 200u, windows ? invalid : ""},
                          });
}

TEST(ResolvePath, FollowsLinksByWholeComponents) {
    if (auto why = test_support::symlinks_unavailable()) GTEST_SKIP() << *why;
    test_support::TempDir tmp;
    const fs::path root = tmp / "share";
    fs::create_directories(root / "docs");
    fs::create_directories(tmp / "share2");
    fs::create_directories(tmp / "elsewhere");
    write_file(root / "docs" / "a.txt", "a");
    write_file(tmp / "elsewhere" / "passwd", "x");
    test_support::make_symlink(tmp / "share2", root / "sibling");
    test_support::make_symlink(root / "docs", root / "inside");
    test_support::make_symlink(tmp / "elsewhere", root / "out");
    expect_resolved(root, {
                              {"sibling", true, 403, R"({"error":"outside the shared folder"})"},
                              {"out/passwd", true, 403, R"({"error":"outside the shared folder"})"},
                              {"inside/a.txt", true, 200, ""},
                          });
    EXPECT_EQ(std::get<fs::path>(resolve_path(root, "inside/a.txt", true)), root / "docs" / "a.txt");
}

// Request paths are UTF-8; the system's names may be anything else (UTF-16 on Windows).
TEST(ResolvePath, NamesOutsideAsciiAndTheSystemsSeparators) {
    test_support::TempDir tmp;
    const fs::path root = tmp / "share";
    const std::string folder = "\xC3\xA9t\xC3\xA9", file = "\xE6\x97\xA5\xE6\x9C\xAC.txt";
    const fs::path inside = root / common::path_from_utf8(folder);
    fs::create_directories(inside);
    write_file(inside / common::path_from_utf8(file), "x");
    expect_resolved(
        root, {{folder + "/" + file, true, 200, ""}, {folder + "/missing", true, 404, R"({"error":"not found"})"}});
    const auto found = std::get<fs::path>(resolve_path(root, folder + "/" + file, true));
    EXPECT_EQ(found, platform::canonical_path(inside / common::path_from_utf8(file)).value());

    const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
    EXPECT_EQ(relative_text(platform::canonical_path(root).value(), found), folder + separator + file);
    EXPECT_EQ(free_path(inside, file), inside / common::path_from_utf8("\xE6\x97\xA5\xE6\x9C\xAC (1).txt"));

    write_file(tmp / ".part", "new");
    auto saved = move_to_free_name(tmp / ".part", inside, file);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved.value(), inside / common::path_from_utf8("\xE6\x97\xA5\xE6\x9C\xAC (1).txt"));
    EXPECT_EQ(read_file(saved.value()), "new");
    EXPECT_EQ(read_file(inside / common::path_from_utf8(file)), "x");
}

TEST(ResolvePath, ARootMadeAfterStartUpCountsOnceItExists) {
    test_support::TempDir tmp;
    FilesConfig config;
    config.root = tmp / "later" / ".." / "later";  // not canonical, as start-up keeps a missing root
    EXPECT_EQ(current_root(config), config.root);
    fs::create_directories(tmp / "later" / "x");
    const fs::path root = current_root(config);
    EXPECT_EQ(root, fs::canonical(tmp / "later"));
    EXPECT_EQ(status_of(resolve_path(root, "x", true)), 200u);
}

TEST(ContentDisposition, NamesGetAnAsciiFallbackAndAnEncodedForm) {
    struct Case {
        std::string name, value;
    } cases[] = {
        {"été.txt", R"(attachment; filename="_t_.txt"; filename*=UTF-8''%C3%A9t%C3%A9.txt)"},
        {"a \"b\"\\c.txt", R"(attachment; filename="a _b__c.txt"; filename*=UTF-8''a%20%22b%22%5Cc.txt)"},
        {"日本", R"(attachment; filename="__"; filename*=UTF-8''%E6%97%A5%E6%9C%AC)"},
        {"", R"(attachment; filename=""; filename*=UTF-8'')"},
    };
    for (const auto& c : cases) {
        auto fields = content_disposition("application/zip", c.name);
        std::vector<std::string> names;
        for (const auto& f : fields) names.emplace_back(f.name_string());
        EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Cache-Control", "Content-Disposition"}));
        EXPECT_EQ(fields["content-disposition"], c.value) << c.name;
        EXPECT_EQ(fields["cache-control"], "no-store");
    }
}

TEST(ValidName, TrimsAndRefusesWhatCannotNameAFile) {
    EXPECT_EQ(valid_name("  a.txt \t"), "a.txt");
    EXPECT_EQ(valid_name(std::string(255, 'x')), std::string(255, 'x'));
    for (std::string bad : {std::string(256, 'x'), std::string(), std::string("   "), std::string("."),
                            std::string(".."), std::string("a/b"), std::string("a\\b"), std::string("a\tb"),
                            std::string("a\x7f"), std::string("a\xc2\x85z"), std::string("a\xc2\x9fz")})
        EXPECT_FALSE(valid_name(bad)) << bad;
}

TEST(FreeName, NumbersGoBeforeTheLastExtension) {
    struct Case {
        std::string name;
        std::uint64_t n;
        std::string out;
    } cases[] = {
        {"a.txt", 1, "a (1).txt"},     {"a.txt", 2, "a (2).txt"},   {"archive.tar.gz", 1, "archive.tar (1).gz"},
        {".bashrc", 1, ".bashrc (1)"}, {"README", 1, "README (1)"}, {"x.y", 0, "x.y"}};
    for (const auto& c : cases) EXPECT_EQ(numbered_name(c.name, c.n), c.out);

    test_support::TempDir tmp;
    EXPECT_EQ(free_path(tmp.path(), "a.txt"), tmp / "a.txt");
    write_file(tmp / "a.txt", "");
    write_file(tmp / "a (1).txt", "");
    EXPECT_EQ(free_path(tmp.path(), "a.txt"), tmp / "a (2).txt");
}

TEST(StoredExtension, CompressedFormatsAreStoredWhateverTheirCase) {
    for (const char* name : {"photo.JPG", "x.gz", "movie.mkv", "a.b.Pdf", "font.woff2"})
        EXPECT_TRUE(stored_extension(name)) << name;
    for (const char* name : {"notes.txt", "archive.tar", "noext", ".gz", "x.gz.txt", "x.\xff"})
        EXPECT_FALSE(stored_extension(name)) << name;
}

TEST(PlatformFiles, NewFilesAndMovesNeverReplaceAnything) {
    test_support::TempDir tmp;
    write_file(tmp / "taken", "old");
    EXPECT_FALSE(platform::create_new_file(tmp / "taken"));

    using Move = common::Result<bool> (*)(const fs::path&, const fs::path&);
    for (Move move : {&platform::move_no_replace, &platform::move_no_replace_by_link}) {
        write_file(tmp / "part", "new");
        auto refused = move(tmp / "part", tmp / "taken");
        ASSERT_TRUE(refused);
        EXPECT_FALSE(*refused);
        EXPECT_EQ(read_file(tmp / "taken"), "old");
        EXPECT_EQ(read_file(tmp / "part"), "new");
        auto moved = move(tmp / "part", tmp / "free");
        ASSERT_TRUE(moved);
        EXPECT_TRUE(*moved);
        EXPECT_FALSE(fs::exists(tmp / "part"));
        EXPECT_EQ(read_file(tmp / "free"), "new");
        fs::remove(tmp / "free");
    }
}

// A dangling link looks free to a look that follows links, yet its name is taken: neither a
// new file nor a move may write through it.
TEST(PlatformFiles, ADanglingLinkIsATakenName) {
    if (auto why = test_support::symlinks_unavailable()) GTEST_SKIP() << *why;
    test_support::TempDir tmp;
    test_support::make_symlink(tmp / "nowhere", tmp / "dangling");
    EXPECT_FALSE(platform::create_new_file(tmp / "dangling"));
    EXPECT_FALSE(fs::exists(tmp / "nowhere"));

    test_support::make_symlink(tmp / "elsewhere", tmp / "l.txt");
    write_file(tmp / ".one", "one");
    auto saved = move_to_free_name(tmp / ".one", tmp.path(), "l.txt");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved.value(), tmp / "l (1).txt");
    auto link = platform::file_info(tmp / "l.txt", false);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->kind, platform::FileKind::link);
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

TEST(MoveToFreeName, ANameTakenBetweenTheLookAndTheMoveIsNeverReplaced) {
    test_support::TempDir tmp;
    // Many finished uploads of one name racing for the same free names.
    constexpr int uploads = 32;
    for (int i = 0; i < uploads; ++i) write_file(tmp / (".part" + std::to_string(i)), "body " + std::to_string(i));
    std::vector<std::thread> threads;
    std::vector<std::string> errors(uploads);
    for (int i = 0; i < uploads; ++i)
        threads.emplace_back([&, i] {
            auto r = move_to_free_name(tmp / (".part" + std::to_string(i)), tmp.path(), "a.txt");
            if (!r) errors[i] = r.error();
        });
    for (auto& t : threads) t.join();
    std::set<std::string> bodies;
    for (const auto& entry : fs::directory_iterator(tmp.path())) bodies.insert(read_file(entry.path()));
    EXPECT_EQ(bodies.size(), static_cast<std::size_t>(uploads));
    for (int i = 0; i < uploads; ++i) {
        EXPECT_EQ(errors[i], "");
        EXPECT_TRUE(bodies.contains("body " + std::to_string(i)));
    }
    EXPECT_TRUE(fs::exists(tmp / "a (31).txt"));
}

}  // namespace
}  // namespace pylk::files
