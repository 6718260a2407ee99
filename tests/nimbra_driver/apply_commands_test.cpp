// The swap killed at every point that matters (SIGKILL, on Windows TerminateProcess), as
// `nimbra-driver apply` runs it: afterwards each installed file is one whole program, old or
// new, that starts, and the next start's clean-up leaves the program and its server of one
// version and no ".old" or ".new" behind, unless the process that made the backups still
// lives. On Windows, which sets a running program aside before the new one is renamed in, a
// kill between those two renames leaves no program under its name for that moment: the
// next start puts the backup back.
#include "platform/update_files.h"
#include "support/async_runtime.h"
#include "support/build_file.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "updater/tests/swap_probes.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using test_support::Process;

using swap_probes::names_in;
using swap_probes::new_program;
using swap_probes::old_program;
using swap_probes::variant_of;

void place(const fs::path& path, const std::string& bytes) { swap_probes::place(path, bytes); }

#ifndef SIGKILL
#define SIGKILL 9  // the code the Windows side of the test support reports for a kill
#endif

#ifdef _WIN32
constexpr bool backups_are_set_aside = true;
#else
constexpr bool backups_are_set_aside = false;
#endif

class KilledApply : public ::testing::Test {
protected:
    void install() {
        // Windows keeps a running program's file: a relaunched one stays up for 3 s.
        ASSERT_TRUE(test_support::eventually([&] {
            std::error_code busy;
            fs::remove_all(folder, busy);
            return !busy;
        }));
        fs::remove_all(temp_dir);
        place(exe, old_program());
        place(server, old_program());
        place(temp_dir / "app" / "Nimbra Support.exe", new_program());
        place(temp_dir / "app" / "pylk.exe", new_program());
    }

    // A kill between a program's two renames on Windows leaves nothing under its name, but
    // its backup (old) and the staged new one, each whole; the next start puts the backup
    // back. The program is set aside only once the server's swap is done, so at most one of
    // the two names stands empty. Every program that is there is whole and starts.
    void expect_whole_programs_or_the_gap() {
        int empty = 0;
        for (const auto& path : {exe, server}) {
            if (variant_of(path) != "absent") continue;
            SCOPED_TRACE(path.filename().string());
            ++empty;
            EXPECT_TRUE(backups_are_set_aside) << "the name stood empty";
            EXPECT_EQ(variant_of(path.string() + ".old"), "old");
            EXPECT_EQ(variant_of(path.string() + ".new"), "new");
        }
        EXPECT_LE(empty, 1);
        expect_whole_programs(empty > 0);
    }

    std::unique_ptr<Process> start_apply(const std::vector<std::string>& rules) {
        std::vector<std::string> args{"apply",           exe.string(),  (temp_dir / "app").string(),
                                      temp_dir.string(), "wss://relay", "device 1"};
        // A rule, or an option of the command as it is ("--hold-after-staging").
        for (const auto& rule : rules) {
            if (!rule.starts_with("--")) args.push_back("--fault");
            args.push_back(rule);
        }
        return std::make_unique<Process>(
            Process::Spec{NIMBRA_DRIVER, args, {{"NIMBRA_SWAP_PROBE_RECORD", (temp.path() / "relaunched").string()}}});
    }

    // Each installed program is whole and starts as the variant its bytes say (a missing one
    // is let pass when `gap`).
    void expect_whole_programs(bool gap = false) {
        for (const auto& path : {exe, server}) {
            SCOPED_TRACE(path.filename().string());
            if (gap && variant_of(path) == "absent") continue;
            const std::string variant = variant_of(path);
            ASSERT_TRUE(variant == "old" || variant == "new") << variant;
            const fs::path record = temp.path() / "started";
            fs::remove(record);
            Process started({path.string(), {"--one-shot"}, {{"NIMBRA_SWAP_PROBE_RECORD", record.string()}}});
            // The program stays up for a while; its record is what counts.
            // (Read until it holds a line: under wine the renamed record could be seen before
            // it could be read.)
            std::string first_line;
            EXPECT_TRUE(test_support::eventually([&] {
                std::ifstream(record) >> first_line;
                return !first_line.empty();
            }));
            EXPECT_EQ(first_line, variant);
            started.signal(SIGKILL);
        }
    }

    void clean_up() {
        fs::create_directories(temp.path() / "tmp");
        Process cleanup({NIMBRA_DRIVER, {"cleanup", exe.string(), "--temp-root", (temp.path() / "tmp").string()}, {}});
        ASSERT_EQ(cleanup.wait_exit(std::chrono::seconds(60)), 0);
    }

    test_support::TempDir temp;
    const fs::path folder = temp / "install";
    const fs::path exe = folder / "Nimbra-Support";
    const fs::path server = folder / "pylk.exe";
    const fs::path temp_dir = temp / "nimbra-update-0.6.0-7";
};

TEST_F(KilledApply, AtEveryStepLeavesWholeProgramsAndACleanUpThatFinishes) {
    const std::vector<std::string> points[] = {
        {"kill-bytes:Nimbra-Support.new:1"},
        {"kill-after:stage:Nimbra-Support.new"},
        {"kill-after:aside:Nimbra-Support.old"},
        {"kill-bytes:pylk.exe.new:1"},
        {"kill-after:stage:pylk.exe.new"},
        {"kill-after:aside:pylk.exe.old"},
        {"kill-after:rename:pylk.exe.new"},
        {"kill-before:rename:Nimbra-Support.new"},
        {"kill-after:rename:Nimbra-Support.new"},
        {"kill-after:sync"},
        {"kill-before:spawn"},
        {"kill-after:spawn"},
        {"kill-after:watch"},
        {"kill-before:remove_folder"},
        // In the rollback after a failed start: after the program went back, and after both.
        {"fail:spawn:access-denied", "kill-after:rename:Nimbra-Support.old"},
        {"fail:spawn:access-denied", "kill-after:rename:pylk.exe.old"},
    };
    for (const auto& point : points) {
        SCOPED_TRACE(point.back());
        install();
        auto apply = start_apply(point);
        ASSERT_EQ(apply->wait_exit(std::chrono::seconds(120)), 128 + SIGKILL) << apply->stdout_text();
        expect_whole_programs_or_the_gap();
        clean_up();
        EXPECT_EQ(names_in(folder), (std::set<std::string>{"Nimbra-Support", "pylk.exe"}));
        EXPECT_EQ(variant_of(exe), variant_of(server)) << "the program and its server of one version";
        expect_whole_programs();
    }
}

TEST_F(KilledApply, AtRandomMomentsOfASlowedSwapLeavesWholePrograms) {
    std::mt19937 random(std::random_device{}());
    // Copies slowed to about 0.3 s per program: most kills land in the swap, some after the start.
    std::uniform_int_distribution<int> delay_ms(0, 900);
    for (int round = 0; round < 20; ++round) {
        const int delay = delay_ms(random);
        SCOPED_TRACE("killed after " + std::to_string(delay) + " ms");
        install();
        auto apply = start_apply({"slow:40"});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        apply->signal(SIGKILL);
        ASSERT_TRUE(apply->wait_exit(std::chrono::seconds(120)));
        expect_whole_programs_or_the_gap();
        clean_up();
        EXPECT_EQ(names_in(folder), (std::set<std::string>{"Nimbra-Support", "pylk.exe"}));
        EXPECT_EQ(variant_of(exe), variant_of(server)) << "the program and its server of one version";
    }
}

// The window's flow stages the new files before it stops its session: a kill there leaves
// the old programs untouched, and the next start removes the staged files.
TEST_F(KilledApply, BetweenStagingAndTheStopLeavesTheOldProgramsAndACleanUpThatFinishes) {
    install();
    auto apply = start_apply({"--hold-after-staging"});
    ASSERT_TRUE(apply->wait_for_stderr("staged", std::chrono::seconds(120))) << apply->stdout_text();
    EXPECT_EQ(names_in(folder),
              (std::set<std::string>{"Nimbra-Support", "Nimbra-Support.new", "pylk.exe", "pylk.exe.new"}));
    EXPECT_EQ(variant_of(folder / "Nimbra-Support.new"), "new");
    EXPECT_EQ(variant_of(folder / "pylk.exe.new"), "new");
    // While the staging process lives, its staged files stay.
    clean_up();
    EXPECT_EQ(names_in(folder).size(), 4u);
    apply->signal(SIGKILL);
    ASSERT_EQ(apply->wait_exit(std::chrono::seconds(60)), 128 + SIGKILL);
    EXPECT_EQ(variant_of(exe), "old");
    EXPECT_EQ(variant_of(server), "old");
    expect_whole_programs();
    clean_up();
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"Nimbra-Support", "pylk.exe"}));
}

TEST_F(KilledApply, TheBackupsStayWhileTheirLockIsHeld) {
    install();
    auto apply = start_apply({"kill-after:rename:Nimbra-Support.new"});
    ASSERT_EQ(apply->wait_exit(std::chrono::seconds(120)), 128 + SIGKILL);
    const fs::path backup = folder / "Nimbra-Support.old";
    ASSERT_EQ(variant_of(backup), "old");
    {
        // As the applying process holds it until it ends.
        auto held = nimbra::platform::real_swap_files().lock_shared(backup);
        ASSERT_TRUE(held) << held.error();
        clean_up();
        EXPECT_EQ(names_in(folder),
                  (std::set<std::string>{"Nimbra-Support", "Nimbra-Support.old", "pylk.exe", "pylk.exe.old"}));
    }
    clean_up();
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"Nimbra-Support", "pylk.exe"}));
}

}  // namespace
