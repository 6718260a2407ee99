#include "platform/autostart.h"

#include "common/file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

std::string file_text(const fs::path& path) {
    auto bytes = common::read_whole_file(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(Autostart, OnTwiceLeavesOneEntryWithOurQuotedPath) {
    TempDir dir;
    ScopedEnv env({{"XDG_CONFIG_HOME", dir.path().string()}});
    ASSERT_TRUE(nimbra::platform::set_autostart(true));
    ASSERT_TRUE(nimbra::platform::set_autostart(true));
    const fs::path folder = dir.path() / "autostart";
    ASSERT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(file_text(folder / "nimbra-support.desktop"),
              "[Desktop Entry]\nType=Application\nName=Nimbra Support\nExec=\"" + self.string() + "\"\n");
    EXPECT_EQ(nimbra::platform::autostart_entry_path(), folder / "nimbra-support.desktop");

    ASSERT_TRUE(nimbra::platform::set_autostart(false));
    EXPECT_FALSE(fs::exists(folder / "nimbra-support.desktop"));
    EXPECT_TRUE(nimbra::platform::set_autostart(false)) << "off without an entry succeeds";
}

TEST(Autostart, OffFailsWhenSomethingElseIsInTheEntrysPlace) {
    TempDir dir;
    ScopedEnv env({{"XDG_CONFIG_HOME", dir.path().string()}});
    fs::create_directories(dir.path() / "autostart" / "nimbra-support.desktop");
    auto off = nimbra::platform::set_autostart(false);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), "Autostart-Eintrag konnte nicht entfernt werden (21)");
    EXPECT_TRUE(fs::is_directory(dir.path() / "autostart" / "nimbra-support.desktop"));

    auto on = nimbra::platform::set_autostart(true);
    ASSERT_FALSE(on) << "a folder in the entry's place cannot be replaced";
    EXPECT_TRUE(on.error().starts_with("Autostart-Eintrag konnte nicht gespeichert werden (")) << on.error();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "autostart"), fs::directory_iterator()), 1);
}

TEST(Autostart, FailsWhenTheFolderCannotBeMadeOrFound) {
    TempDir dir;
    {
        ScopedEnv env({{"XDG_CONFIG_HOME", dir.path().string()}});
        std::ofstream(dir.path() / "autostart") << "a file where the folder belongs";
        auto on = nimbra::platform::set_autostart(true);
        ASSERT_FALSE(on);
        EXPECT_TRUE(on.error().starts_with("Autostart-Registry-Schlüssel konnte nicht geöffnet werden ("))
            << on.error();
    }
    ScopedEnv none({{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_FALSE(nimbra::platform::set_autostart(true));
    EXPECT_FALSE(nimbra::platform::autostart_entry_path());
}

TEST(Autostart, ExecQuotesThePathByTheDesktopEntryRules) {
    struct Case {
        std::string path;
        std::string exec;
    };
    const Case cases[] = {
        {"/opt/nimbra/nimbra-support", "Exec=\"/opt/nimbra/nimbra-support\""},
        {"/opt/Nimbra Support/app", "Exec=\"/opt/Nimbra Support/app\""},
        {"/opt/a\"b/app", "Exec=\"/opt/a\\\\\"b/app\""},
        {"/opt/$HOME/`x`/app", "Exec=\"/opt/\\\\$HOME/\\\\`x\\\\`/app\""},
        {"/opt/back\\slash/app", "Exec=\"/opt/back\\\\\\\\slash/app\""},
        {"/opt/100%/app", "Exec=\"/opt/100%%/app\""},
        {"/opt/line\nbreak/app", "Exec=\"/opt/line\\nbreak/app\""},
    };
    for (const auto& c : cases) {
        auto entry = nimbra::platform::autostart_entry(c.path);
        EXPECT_NE(entry.find("\n" + c.exec + "\n"), std::string::npos) << entry;
    }
}

}  // namespace
