#include "config/config.h"

#include "common/file.h"
#include "support/build_file.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "win_service/service_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nimbra::config::ClientConfig;
using test_support::ScopedEnv;
using test_support::TempDir;

// The variable that names the user's configuration folder, and the one it falls back to.
#ifdef _WIN32
constexpr const char *config_home = "APPDATA", *config_fallback = "LOCALAPPDATA";
#else
constexpr const char *config_home = "XDG_CONFIG_HOME", *config_fallback = "HOME";
#endif

// The two records the saver program writes.
ClientConfig record_a() {
    ClientConfig c;
    c.relay_url = std::string(300, 'a');
    c.auto_accept = true;
    return c;
}
ClientConfig record_b() {
    ClientConfig c;
    c.relay_url = "wss://b";
    c.audio_enabled = false;
    c.autostart = true;
    return c;
}

std::string file_text(const fs::path& path) {
    auto bytes = common::read_whole_file(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The file read strictly (not through the forgiving load): it must hold one of the two records.
::testing::AssertionResult holds_a_or_b(const fs::path& path) {
    auto text = file_text(path);
    auto read = nimbra::config::read_client_config(text);
    if (!read) return ::testing::AssertionFailure() << read.error() << " in [" << text << "]";
    if (*read == record_a() || *read == record_b()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "another record: " << nimbra::config::fmt_client_config(*read);
}

TEST(ConfigFiles, TheUsersFileFollowsTheConfigFolder) {
    struct Case {
        std::optional<std::string> home, fallback;
        std::optional<fs::path> path;
    };
#ifdef _WIN32
    // The roaming folder, else the local one.
    const Case cases[] = {
        {R"(C:\x\Roaming)", R"(C:\x\Local)", u8"C:\\x\\Roaming\\nimbra-support\\config.json"},
        {std::nullopt, R"(C:\x\Local)", u8"C:\\x\\Local\\nimbra-support\\config.json"},
        {"C:\\Users\\J\u00f6rg", std::nullopt, u8"C:\\Users\\J\u00f6rg\\nimbra-support\\config.json"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
#else
    const Case cases[] = {
        {"/x/cfg", "/home/u", "/x/cfg/nimbra-support/config.json"},
        {"relative/cfg", "/home/u", "/home/u/.config/nimbra-support/config.json"},
        {std::nullopt, "/home/u", "/home/u/.config/nimbra-support/config.json"},
        {"/x/cfg", std::nullopt, "/x/cfg/nimbra-support/config.json"},
        {"relative", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
#endif
    for (const auto& c : cases) {
        ScopedEnv env({{config_home, c.home}, {config_fallback, c.fallback}});
        EXPECT_EQ(nimbra::config::user_config_path(), c.path)
            << c.home.value_or("-") << " " << c.fallback.value_or("-");
    }
}

TEST(ConfigFiles, WithoutAConfigFolderLoadGivesDefaultsAndSaveFails) {
    ScopedEnv env({{config_home, std::nullopt}, {config_fallback, std::nullopt}});
    EXPECT_EQ(nimbra::config::load_user_config(), ClientConfig{});
    auto saved = nimbra::config::save_user_config(record_a());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Konfigurationsordner konnte nicht ermittelt werden");
}

TEST(ConfigFiles, SavedFileHasThePrettyLayoutAndLoadsBack) {
    TempDir dir;
    ScopedEnv env({{config_home, dir.path().string()}});
    ASSERT_TRUE(nimbra::config::save_user_config(record_b()));
    const fs::path file = dir.path() / "nimbra-support" / "config.json";
    EXPECT_EQ(file_text(file),
              "{\n  \"relay_url\": \"wss://b\",\n  \"auto_accept\": false,\n  \"default_allow_control\": false,\n"
              "  \"audio_enabled\": false,\n  \"auto_update\": true,\n  \"autostart\": true\n}\n");
    EXPECT_EQ(nimbra::config::load_user_config(), record_b());
    ASSERT_TRUE(nimbra::config::save_user_config(record_a()));
    EXPECT_EQ(nimbra::config::load_user_config(), record_a());
    EXPECT_EQ(entries_in(file.parent_path()), 1u) << "no temporary file stays";
}

TEST(ConfigFiles, AnythingAmissLoadsAsTheDefaultRecord) {
    TempDir dir;
    ScopedEnv env({{config_home, dir.path().string()}});
    const fs::path file = dir.path() / "nimbra-support" / "config.json";
    EXPECT_EQ(nimbra::config::load_user_config(), ClientConfig{}) << "no file";
    fs::create_directories(file.parent_path());
    const std::string bad[] = {
        "",
        "\xEF\xBB\xBF{\"auto_accept\":true}",
        "{\"auto_accept\":true} x",
        "{\"auto_accept\":true,\"auto_accept\":true}",
        "{\"auto_accept\":true,\"autostart\":\"true\"}",
        "{\"auto_accept\":true,\"autostart\":1}",
        "{\"relay_url\":\"\xC3\x28\",\"auto_accept\":true}",
        "{\"auto_accept\":true",
        "[\"r\",true,false,true,true,false,false]",
    };
    for (const auto& text : bad) {
        write_text(file, text);
        EXPECT_EQ(nimbra::config::load_user_config(), ClientConfig{}) << text;
    }
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_EQ(nimbra::config::load_user_config(), ClientConfig{}) << "a folder in its place";
}

TEST(ConfigFiles, FailedSavesSayWhichStepFailedAndLeaveNoTemporary) {
    TempDir dir;
    ScopedEnv env({{config_home, dir.path().string()}});
    const fs::path folder = dir.path() / "nimbra-support";
    write_text(folder, "a file where the folder belongs");
    auto no_folder = nimbra::config::save_user_config(record_a());
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), "Konnte Ordner " + folder.string() + " nicht anlegen");
    EXPECT_FALSE(no_folder.cause().empty());

    fs::remove(folder);
    fs::create_directories(folder / "config.json" / "kept");
    auto renamed = nimbra::config::save_user_config(record_a());
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), "Konnte " + (folder / "config.json").string() + " nicht aktivieren");
    EXPECT_FALSE(renamed.cause().empty());
    EXPECT_TRUE(fs::is_directory(folder / "config.json" / "kept"));
    EXPECT_EQ(entries_in(folder), 1u) << "the temporary file is removed";
}

TEST(ConfigFiles, ConcurrentSavesFromThreadsAndProcessesLeaveOneWholeRecord) {
    TempDir dir;
    ScopedEnv env({{config_home, dir.path().string()}});
    const fs::path file = dir.path() / "nimbra-support" / "config.json";
    ASSERT_TRUE(nimbra::config::save_user_config(record_a()));
    std::map<std::string, std::optional<std::string>> child_env{{config_home, dir.path().string()}};
    test_support::Process pa({CONFIG_SAVER, {"a", "150"}, child_env});
    test_support::Process pb({CONFIG_SAVER, {"b", "150"}, child_env});
    std::atomic<int> failed{0};
    auto saver = [&](const ClientConfig& c) {
        for (int k = 0; k < 150; ++k)
            if (!nimbra::config::save_user_config(c)) ++failed;
    };
    std::thread ta(saver, record_a()), tb(saver, record_b());
    std::optional<int> exit_a, exit_b;
    while (!exit_a || !exit_b) {
        ASSERT_TRUE(holds_a_or_b(file));
        if (!exit_a) exit_a = pa.wait_exit(0ms);
        if (!exit_b) exit_b = pb.wait_exit(0ms);
    }
    ta.join();
    tb.join();
    EXPECT_EQ(*exit_a, 0) << pa.stderr_text();
    EXPECT_EQ(*exit_b, 0) << pb.stderr_text();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_TRUE(holds_a_or_b(file));
    EXPECT_EQ(entries_in(file.parent_path()), 1u) << "no temporary file stays";
}

TEST(ConfigFiles, ASaverKilledAtAnyMomentLeavesAReadableFile) {
    TempDir dir;
    ScopedEnv env({{config_home, dir.path().string()}});
    const fs::path file = dir.path() / "nimbra-support" / "config.json";
    ASSERT_TRUE(nimbra::config::save_user_config(record_b()));
    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < 15; ++round) {
        ASSERT_TRUE(nimbra::config::save_user_config(record_b()));
        test_support::Process saver({CONFIG_SAVER, {"alternate", "0"}, {{config_home, dir.path().string()}}});
        // Its first save is record a: from then on it saves in a loop, and the kill falls
        // somewhere into one of those saves.
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            auto read = nimbra::config::read_client_config(file_text(file));
            if (read && *read == record_a()) break;
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
        saver.kill();
        ASSERT_TRUE(saver.wait_exit(60s));
        ASSERT_TRUE(holds_a_or_b(file)) << "round " << round;
    }
}

TEST(ServiceConfig, SavedUnderTheServiceFolderCreatedForEveryoneToRead) {
    TempDir dir;
    nimbra::win_service::ScopedDataFolder data(dir.path());
#ifndef _WIN32
    const mode_t old_mask = ::umask(077);
#endif
    auto saved = nimbra::config::save_service_config(record_b());
#ifndef _WIN32
    ::umask(old_mask);
#endif
    ASSERT_TRUE(saved) << saved.error();
    const fs::path folder = dir.path() / "nimbra-support";
    EXPECT_EQ(nimbra::config::service_config_path(), folder / "service.json");
#ifndef _WIN32
    // Readable by everyone whatever this process's file-creation mask.
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
    nimbra::win_service::ScopedAccountChecks checks([] { return false; }, nullptr);
    EXPECT_EQ(nimbra::config::load_service_config(), record_b());

    // A failed save of the service's file reports the system's error alone.
    fs::remove(folder / "service.json");
    fs::create_directories(folder / "service.json" / "kept");
    auto failed = nimbra::config::save_service_config(record_a());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().ends_with(")") && failed.error().find("(os error ") != std::string::npos)
        << failed.error();
    EXPECT_EQ(entries_in(folder), 1u);
}

#ifndef _WIN32  // owners and modes; the Windows side checks the DACL
TEST(ServiceConfig, AnAdministratorTakesOnlyAFileNobodyElseMayChange) {
    TempDir dir;
    ScopedEnv env({{"ProgramData", dir.path().string()}});
    ASSERT_TRUE(nimbra::config::save_service_config(record_a()));
    const fs::path folder = dir.path() / "nimbra-support";
    const fs::path file = folder / "service.json";
    nimbra::win_service::ScopedAccountChecks elevated([] { return true; }, nullptr);
    if (::geteuid() != 0) {
        // Our own files are not the administrator's.
        EXPECT_EQ(nimbra::config::load_service_config(), ClientConfig{});
        GTEST_SKIP() << "files owned by root need root";
    }
    EXPECT_EQ(nimbra::config::load_service_config(), record_a());
    struct Case {
        fs::path path;
        fs::perms added;
    };
    const Case cases[] = {
        {file, fs::perms::others_write},
        {file, fs::perms::group_write},
        {folder, fs::perms::others_write},
        {folder, fs::perms::group_write},
    };
    for (const auto& c : cases) {
        fs::permissions(c.path, c.added, fs::perm_options::add);
        EXPECT_EQ(nimbra::config::load_service_config(), ClientConfig{}) << c.path;
        fs::permissions(c.path, c.added, fs::perm_options::remove);
    }
    ASSERT_EQ(::chown(file.c_str(), 1, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(nimbra::config::load_service_config(), ClientConfig{}) << "owned by another user";
    ASSERT_EQ(::chown(file.c_str(), 0, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(nimbra::config::load_service_config(), record_a());
    // A process without the administrator's rights reads whatever is there.
    nimbra::win_service::ScopedAccountChecks plain([] { return false; }, nullptr);
    fs::permissions(file, fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(nimbra::config::load_service_config(), record_a());
}
#endif

}  // namespace
