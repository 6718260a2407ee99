// The elevated relaunches through the real "runas" start (wine runs elevated and shows no
// prompt): the program gets the option and arguments the parameter text carries, the admin
// restart runs in the program's folder, and a start that cannot happen is told by its code.
#include "win_service/elevated_relaunch.h"

#include "platform/host.h"
#include "support/build_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace nimbra::win_service {
namespace {

namespace fs = std::filesystem;

// The probe records its variant, its working folder, a marker and one line per argument.
std::vector<std::string> record_of(const fs::path& record) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(record) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(record);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Elevation : public testing::Test {
protected:
    ElevationSystem system(fs::path executable) {
        return {.own_executable = [executable] { return std::optional<fs::path>(executable); },
                .pkexec = {},
                .launch = platform::launch_elevated,
                .env = [](std::string_view name) { return platform::env_var(name); }};
    }
    test_support::TempDir dir;
    const fs::path record = dir / "record";
    test_support::ScopedEnv env{{{"NIMBRA_SWAP_PROBE_RECORD", record.string()}, {"NIMBRA_SWAP_PROBE_MARK", "m"}}};
};

TEST_F(Elevation, TheServiceOperationGetsItsOptionAndArguments) {
    auto started = relaunch_elevated("--install-service", {"--relay", "wss://relay.example/a b", "--auto-accept"},
                                     system(NIMBRA_SWAP_PROBE_QUITTER));
    ASSERT_TRUE(started) << started.error();
    const auto lines = record_of(record);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "quitter");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
              (std::vector<std::string>{"--install-service", "--relay", "wss://relay.example/a b", "--auto-accept"}));
}

TEST_F(Elevation, TheAdminRestartRunsInTheProgramsFolderWithTheSessionsArguments) {
    const fs::path program = dir / "app folder" / "Nimbra Support.exe";
    fs::create_directories(program.parent_path());
    fs::copy_file(NIMBRA_SWAP_PROBE_QUITTER, program);
    auto started = restart_as_admin("wss://relay.example/\"q\"", false, "device 1", system(program));
    ASSERT_TRUE(started) << started.error();
    const auto lines = record_of(record);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(fs::path(lines[1]), program.parent_path());
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + 3, lines.end()),
        (std::vector<std::string>{"--relay", "wss://relay.example/\"q\"", "--device-id", "device 1", "--control"}));
}

TEST_F(Elevation, AProgramThatIsNotThereIsToldByItsCode) {
    auto started = relaunch_elevated("--start-service", {}, system(dir / "missing.exe"));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Erhöhte Ausführung fehlgeschlagen (Code 2).");
    auto restarted = restart_as_admin("wss://relay", true, "d", system(dir / "missing.exe"));
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error(), "Konnte nicht als Administrator neu starten (Code 2).");
    EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace nimbra::win_service
