// The swap with the real file system in temporary installation folders; the old and new
// programs are small built programs that record how they were started.
#include "updater/apply.h"
#include "updater/package.h"

#include "support/async_runtime.h"
#include "support/build_file.h"
#include "support/os.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "updater/testing/faulty_swap_files.h"
#include "updater/tests/swap_probes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace nimbra::updater {
namespace {

namespace fs = std::filesystem;
using testing::FaultySwapFiles;

using swap_probes::names_in;
using swap_probes::new_program;
using swap_probes::old_program;
using swap_probes::place;
using swap_probes::read_file;

const std::string quitter_program = read_file(NIMBRA_SWAP_PROBE_QUITTER);

std::string variant_of(const fs::path& path) {
    if (read_file(path) == quitter_program) return "quitter";
    return swap_probes::variant_of(path);
}

std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

#ifdef _WIN32
constexpr bool backups_are_set_aside = true;
#else
constexpr bool backups_are_set_aside = false;
#endif

const std::string relay_url = "wss://relay.example/tunnel with blank";
const std::string device_id = "device 01";

class Apply : public ::testing::Test {
protected:
    void SetUp() override {
        install_programs();
        fs::create_directories(work);
        previous_folder = fs::current_path();
        fs::current_path(work);
    }
    void install_programs() {
        place(exe, old_program());
        place(server, old_program());
        place(package / std::string(client_executable_name), new_program());
        place(package / std::string(server_executable_name), new_program());
    }
    // A fresh installation for the next row of a table.
    // Windows keeps a running program's file: a relaunched one stays up for 3 s.
    static bool removed_once_free(const fs::path& folder) {
        return test_support::eventually([&] {
            std::error_code busy;
            fs::remove_all(folder, busy);
            return !busy;
        });
    }
    void reset() {
        release_backup_locks();
        ASSERT_TRUE(removed_once_free(install));
        fs::remove_all(temp_dir);
        fs::remove(record_path);
        install_programs();
    }
    void TearDown() override {
        fs::current_path(previous_folder);
        release_backup_locks();
        EXPECT_TRUE(removed_once_free(install));
#ifndef _WIN32
        // The started programs are our children: let none outlive the test as a zombie.
        while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {}
#endif
    }

    PreparedUpdate prepared(fs::path package_path) const { return {"0.6.0", temp_dir, std::move(package_path)}; }
    PreparedUpdate zip_update() const { return prepared(package); }

    // What the started program recorded; empty when none ran. A record that exists but cannot
    // be read yet (still held open under wine) is read again.
    std::vector<std::string> record() const {
        std::vector<std::string> lines;
        EXPECT_TRUE(test_support::eventually([&] {
            lines = read_lines(record_path);
            return !lines.empty();
        })) << "the new program never ran";
        return lines;
    }

    void clean_up(platform::SwapFiles& files) {
        CleanupSettings settings;
        settings.temp_root = temp / "no-updates-here";
        cleanup_old_binaries(files, settings);
    }

    test_support::TempDir temp;
    const fs::path install = temp / "install";
    const fs::path exe = install / "Nimbra-Support";
    const fs::path server = install / "pylk.exe";
    const fs::path temp_dir = temp / "nimbra-update-0.6.0-1";
    const fs::path package = temp_dir / "app";
    const fs::path work = temp / "work folder";
    const fs::path record_path = temp / "record";
    fs::path previous_folder;
    platform::ScopedRunningExecutable running{[this] { return common::Result<fs::path>(exe); }};
    test_support::ScopedEnv env{
        {{"NIMBRA_SWAP_PROBE_RECORD", record_path.string()}, {"NIMBRA_SWAP_PROBE_MARK", "inherited value"}}};
};

TEST_F(Apply, AZipPackageIsSwappedInAndTheNewVersionStartedWithTheSessionsArguments) {
    for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only" : "with control");
        reset();
        auto applied = apply_update_and_restart(zip_update(), relay_url, read_only, device_id);
        ASSERT_TRUE(applied) << applied.error() << ": " << applied.cause();

        EXPECT_EQ(variant_of(exe), "new");
        EXPECT_EQ(variant_of(server), "new");
#ifndef _WIN32  // Windows runs any file it may read
        EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
#endif
        EXPECT_FALSE(fs::exists(temp_dir));
        std::vector<std::string> expected{"new",         work.string(), "inherited value", "--relay", relay_url,
                                          "--device-id", device_id,     "--just-updated",  "0.6.0"};
        if (!read_only) expected.push_back("--control");
        EXPECT_EQ(record(), expected);

        // The backups stay while this (the applying) process lives, as a running program's
        // file stays on Windows; the next start after it removes them.
        EXPECT_EQ(variant_of(fs::path(exe.string() + ".old")), "old");
        EXPECT_EQ(variant_of(fs::path(server.string() + ".old")), "old");
        clean_up(platform::real_swap_files());
        EXPECT_EQ(names_in(install),
                  (std::set<std::string>{"Nimbra-Support", "Nimbra-Support.old", "pylk.exe", "pylk.exe.old"}));
        release_backup_locks();
        clean_up(platform::real_swap_files());
        EXPECT_EQ(names_in(install), (std::set<std::string>{"Nimbra-Support", "pylk.exe"}));
    }
}

// Staged in one step and swapped in another (the window's flow stops its session between
// them): staging touches no installed program; staged files dropped without a swap go again.
TEST_F(Apply, StagingTouchesNoInstalledProgramAndADroppedStagingLeavesNothing) {
    {
        auto staged = stage_update(zip_update(), platform::real_swap_files());
        ASSERT_TRUE(staged) << staged.error();
        EXPECT_EQ(names_in(install),
                  (std::set<std::string>{"Nimbra-Support", "Nimbra-Support.new", "pylk.exe", "pylk.exe.new"}));
        EXPECT_EQ(variant_of(exe), "old");
        EXPECT_EQ(variant_of(server), "old");
        EXPECT_EQ(variant_of(fs::path(exe.string() + ".new")), "new");
        // The staging process holds its lock: a start's clean-up meanwhile leaves the files.
        clean_up(platform::real_swap_files());
        EXPECT_EQ(names_in(install).size(), 4u);
    }
    EXPECT_EQ(names_in(install), (std::set<std::string>{"Nimbra-Support", "pylk.exe"}));
    EXPECT_TRUE(fs::exists(package));

    auto staged = stage_update(zip_update(), platform::real_swap_files());
    ASSERT_TRUE(staged) << staged.error();
    auto applied = swap_and_restart(std::move(*staged), relay_url, true, device_id);
    ASSERT_TRUE(applied) << applied.error() << ": " << applied.cause();
    EXPECT_EQ(variant_of(exe), "new");
    EXPECT_EQ(variant_of(server), "new");
    EXPECT_EQ(record().front(), "new");
    EXPECT_FALSE(fs::exists(temp_dir));
}

TEST_F(Apply, AnExecutablePackageThatCannotRunHereIsRolledBack) {
    const fs::path exe_package = temp_dir / "package.exe";
    place(exe_package, std::string("MZ\x90\0\3\0\0\0", 8) + std::string(4096, 'x'));
    place(fs::path(server.string() + ".old"), "leftover of an earlier update");
    auto applied = apply_update_and_restart(prepared(exe_package), relay_url, false, device_id);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "Aktualisierte Version konnte nicht neu gestartet werden");
#ifdef _WIN32
    // Wine takes such a file for a DOS program and reports that it has no DOS runner.
    if (!test_support::under_wine()) {
        EXPECT_EQ(applied.cause(), test_support::failure_text(test_support::Failure::not_a_program));
    }
#else
    EXPECT_EQ(applied.cause(), std::system_category().message(ENOEXEC));
#endif
    EXPECT_EQ(variant_of(exe), "old");
    EXPECT_EQ(variant_of(server), "old");
    EXPECT_EQ(names_in(install), (std::set<std::string>{"Nimbra-Support", "pylk.exe"}));
    EXPECT_TRUE(fs::exists(exe_package));
    EXPECT_FALSE(fs::exists(record_path));
}

// A spawn that only records, as an executable package would start on Windows.
class RecordingSpawn : public FaultySwapFiles {
public:
    common::Result<Process> spawn(const fs::path& program, const std::vector<std::string>& args) override {
        started.push_back(program.string());
        started.insert(started.end(), args.begin(), args.end());
        return Process{};
    }
    std::optional<int> ended_within(Process&, std::chrono::milliseconds) override { return std::nullopt; }
    std::vector<std::string> started;
};

TEST_F(Apply, AnExecutablePackageReplacesOnlyTheProgramAndRemovesALeftoverServerBackup) {
    const fs::path exe_package = temp_dir / "package.exe";
    const std::string windows_program = std::string("MZ\x90\0\3\0\0\0", 8) + std::string(100000, 'x');
    place(exe_package, windows_program);
    place(fs::path(server.string() + ".old"), "leftover of an earlier update");
    RecordingSpawn files;
    auto applied = apply_update_and_restart(prepared(exe_package), relay_url, true, device_id, files);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(read_file(exe), windows_program);
    EXPECT_EQ(variant_of(server), "old");
    EXPECT_EQ(files.started, (std::vector<std::string>{exe.string(), "--relay", relay_url, "--device-id", device_id,
                                                       "--just-updated", "0.6.0"}));
    EXPECT_EQ(names_in(install), (std::set<std::string>{"Nimbra-Support", "Nimbra-Support.old", "pylk.exe"}));
    EXPECT_FALSE(fs::exists(temp_dir));
}

TEST(UpdateSourceDetail, ShowsNoCredentials) {
    const struct {
        std::string url, detail;
    } cases[] = {
        {"https://relay.example/downloads/p.zip", "Quelle: https://relay.example/downloads/p.zip"},
        {"https://user:secret@relay.example/downloads/p.zip", "Quelle: https://***:***@relay.example/downloads/p.zip"},
        {"https://user@relay.example/p.zip", "Quelle: https://***@relay.example/p.zip"},
    };
    for (const auto& c : cases) EXPECT_EQ(update_source_detail(c.url), c.detail);
}

TEST_F(Apply, ANewVersionThatEndsAtOnceCountsAsNotStartedAndIsRolledBack) {
    place(package / std::string(client_executable_name), quitter_program);
    auto applied = apply_update_and_restart(zip_update(), relay_url, true, device_id);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "Aktualisierte Version konnte nicht neu gestartet werden");
    EXPECT_EQ(record().front(), "quitter");
    EXPECT_EQ(variant_of(exe), "old");
    EXPECT_EQ(variant_of(server), "old");
    EXPECT_EQ(names_in(install), (std::set<std::string>{"Nimbra-Support", "pylk.exe"}));
    EXPECT_TRUE(fs::exists(package));
}

#ifdef _WIN32
// Windows renames a running program's file but never replaces nor deletes it; wine does
// both. Here the old programs count as running and are refused as Windows refuses them:
// the swap goes through all the same, and a failed start still rolls back.
class RunningProgramsStay : public FaultySwapFiles {
public:
    common::Result<void> rename(const fs::path& from, const fs::path& to) override {
        if (running(to)) return testing::fault_error(testing::Fault::access_denied);
        return FaultySwapFiles::rename(from, to);
    }
    common::Result<void> remove(const fs::path& file) override {
        if (running(file)) return testing::fault_error(testing::Fault::access_denied);
        return FaultySwapFiles::remove(file);
    }
    std::vector<fs::path> refused;

private:
    bool running(const fs::path& path) {
        if (variant_of(path) != "old") return false;
        refused.push_back(path);
        return true;
    }
};

TEST_F(Apply, TheRunningProgramsAreOnlyEverRenamedAside) {
    {
        RunningProgramsStay files;
        auto applied = apply_update_and_restart(zip_update(), relay_url, false, device_id, files);
        ASSERT_TRUE(applied) << applied.error() << ": " << applied.cause();
        EXPECT_EQ(variant_of(exe), "new");
        EXPECT_EQ(variant_of(server), "new");
        EXPECT_EQ(record().front(), "new");
        EXPECT_TRUE(files.refused.empty()) << files.refused.front();
    }
    reset();
    RunningProgramsStay files;
    files.fail("spawn", testing::Fault::access_denied);
    ASSERT_FALSE(apply_update_and_restart(zip_update(), relay_url, false, device_id, files));
    EXPECT_EQ(variant_of(exe), "old");
    EXPECT_EQ(variant_of(server), "old");
    EXPECT_EQ(names_in(install), (std::set<std::string>{"Nimbra-Support", "pylk.exe"}));
    EXPECT_TRUE(files.refused.empty()) << files.refused.front();
}
#endif

TEST_F(Apply, AServerThatDidNotExistGetsNoBackupAndIsRemovedByTheRollback) {
    fs::remove(server);
    FaultySwapFiles files;
    files.fail("spawn", testing::Fault::access_denied);
    auto applied = apply_update_and_restart(zip_update(), relay_url, false, device_id, files);
    ASSERT_FALSE(applied);
    EXPECT_EQ(names_in(install), (std::set<std::string>{"Nimbra-Support"}));
    EXPECT_EQ(variant_of(exe), "old");
}

struct FaultCase {
    std::string name;
    std::vector<std::string> rules;
    std::string error;  // empty: the update succeeds
    std::string exe_after;
    std::string server_after;
    std::set<std::string> left_over;  // besides the two programs, until the next clean-up
    int pauses = 0;
    // The backup whose removal fails is a second name of an installed program where a
    // backup is a link (Linux); where it is the program set aside (Windows), the rollback
    // renames it back and there is nothing to remove.
    bool left_only_by_links = false;
};

TEST_F(Apply, FailuresOfTheSwapPutTheOldProgramsBack) {
    const std::string server_text = "pylk.exe konnte nicht aktualisiert werden";
    const std::string relaunch_text = "Aktualisierte Version konnte nicht neu gestartet werden";
    const FaultCase cases[] = {
        {"server in use eight times", {"fail:rename:pylk.exe.new:in-use"}, server_text, "old", "old", {}, 7},
        {"server in use three times, then free",
         {"fail:rename:pylk.exe.new:in-use:3"},
         "",
         "new",
         "new",
         {"Nimbra-Support.old", "pylk.exe.old"},
         3},
        {"server's backup refused", {"fail:aside:pylk.exe.old:access-denied"}, server_text, "old", "old", {}, 7},
        {"server's staging runs out of space midway",
         {"fail-bytes:pylk.exe.new:65536:no-space"},
         server_text,
         "old",
         "old",
         {},
         7},
        {"program's staging runs out of space midway",
         {"fail-bytes:Nimbra-Support.new:65536:no-space"},
         "Neue Programmdatei konnte nicht kopiert werden",
         "old",
         "old",
         {},
         0},
        {"program's backup refused",
         {"fail:aside:Nimbra-Support.old:access-denied"},
         "Laufende Programmdatei konnte nicht verschoben werden",
         "old",
         "old",
         {},
         0},
        {"program's swap refused",
         {"fail:rename:Nimbra-Support.new:access-denied"},
         "Neue Programmdatei konnte nicht kopiert werden",
         "old",
         "old",
         {},
         0},
        {"relaunch refused", {"fail:spawn:access-denied"}, relaunch_text, "old", "old", {}, 0},
        // Each action of the rollback failing in turn: the rest still runs, and every file
        // holds a whole program.
        {"restoring the program fails",
         {"fail:spawn:access-denied", "fail:rename:Nimbra-Support.old:in-use"},
         relaunch_text,
         "new",
         "old",
         {"Nimbra-Support.old"},
         0},
        {"restoring the server fails",
         {"fail:spawn:access-denied", "fail:rename:pylk.exe.old:in-use"},
         relaunch_text,
         "old",
         "new",
         {"pylk.exe.old"},
         0},
        {"removing the program's backup fails",
         {"fail:rename:Nimbra-Support.new:access-denied", "fail:remove:Nimbra-Support.old:access-denied"},
         "Neue Programmdatei konnte nicht kopiert werden",
         "old",
         "old",
         {"Nimbra-Support.old"},
         0,
         true},
        {"removing the program's staged file fails",
         {"fail:rename:pylk.exe.new:in-use", "fail:remove:Nimbra-Support.new:access-denied"},
         server_text,
         "old",
         "old",
         {"Nimbra-Support.new"},
         7},
        {"removing the server's backup fails",
         {"fail:rename:pylk.exe.new:in-use", "fail:remove:pylk.exe.old:access-denied"},
         server_text,
         "old",
         "old",
         {"pylk.exe.old"},
         7,
         true},
        {"removing the server's staged file fails",
         {"fail:rename:pylk.exe.new:in-use", "fail:remove:pylk.exe.new:access-denied"},
         server_text,
         "old",
         "old",
         {"pylk.exe.new"},
         7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        FaultySwapFiles files;
        for (const auto& rule : c.rules) ASSERT_TRUE(files.add_rule(rule)) << rule;
        auto applied = apply_update_and_restart(zip_update(), relay_url, false, device_id, files);
        if (c.error.empty()) {
            EXPECT_TRUE(applied) << applied.error();
        } else {
            ASSERT_FALSE(applied);
            EXPECT_EQ(applied.error(), c.error);
            EXPECT_FALSE(applied.cause().empty());
            EXPECT_TRUE(fs::exists(package)) << "the update folder stays after a failure";
        }
        EXPECT_EQ(variant_of(exe), c.exe_after);
        EXPECT_EQ(variant_of(server), c.server_after);
        std::set<std::string> expected{"Nimbra-Support", "pylk.exe"};
        if (!(c.left_only_by_links && backups_are_set_aside)) expected.insert(c.left_over.begin(), c.left_over.end());
        EXPECT_EQ(names_in(install), expected);
        const auto steps = files.steps();
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "pause"), c.pauses);
        // Whatever is left over, the next start removes.
        release_backup_locks();
        clean_up(platform::real_swap_files());
        EXPECT_EQ(names_in(install), (std::set<std::string>{"Nimbra-Support", "pylk.exe"}));
    }
}

TEST_F(Apply, ServerFailuresAreRetriedOnTheStagedFileAloneAndTheBackupIsMadeOnce) {
    FaultySwapFiles files;
    files.fail("rename:pylk.exe.new", testing::Fault::in_use, 3);
    ASSERT_TRUE(apply_update_and_restart(zip_update(), relay_url, false, device_id, files));
    const auto steps = files.steps();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "aside:pylk.exe.old"), 1);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "rename:pylk.exe.new"), 4);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "stage:pylk.exe.new"), 1);
}

// A seam that throws, as a task that fails abnormally.
class ThrowingFiles : public FaultySwapFiles {
public:
    common::Result<Process> spawn(const fs::path&, const std::vector<std::string>&) override {
        throw std::runtime_error("Prozesstabelle voll");
    }
    common::Result<void> stage_copy(const fs::path& source, const fs::path& staged, const CopyHook& hook) override {
        if (copies_throw) throw std::runtime_error("Datenträger weg");
        return FaultySwapFiles::stage_copy(source, staged, hook);
    }
    bool copies_throw = false;
};

// What a swap ended from outside can leave, and what the next start makes of it: the
// program and the server always of one version, and no leftovers.
TEST_F(Apply, TheNextStartFinishesOrUndoesAnInterruptedPair) {
    struct Case {
        const char* name;
        // The files besides the installed pair, and the pair's variants, before the start.
        std::vector<std::pair<std::string, std::string>> extra;
        std::string exe_before, server_before;
        std::string after;  // the pair's one version afterwards
    } cases[] = {
        {"killed entering the program's final rename",
         {{"Nimbra-Support.old", "old"}, {"Nimbra-Support.new", "new"}, {"pylk.exe.old", "old"}},
         "old",
         "new",
         "old"},
        {"killed after the server's backup, before its rename",
         {{"Nimbra-Support.old", "old"},
          {"Nimbra-Support.new", "new"},
          {"pylk.exe.old", "old"},
          {"pylk.exe.new", "new"}},
         "old",
         "old",
         "old"},
        {"killed in the rollback after the program was put back", {{"pylk.exe.old", "old"}}, "old", "new", "old"},
        {"killed after the program's rename",
         {{"Nimbra-Support.old", "old"}, {"pylk.exe.old", "old"}},
         "new",
         "new",
         "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        place(exe, c.exe_before == "new" ? new_program() : old_program());
        place(server, c.server_before == "new" ? new_program() : old_program());
        for (const auto& [name, variant] : c.extra)
            place(install / name, variant == "new" ? new_program() : old_program());
        clean_up(platform::real_swap_files());
        EXPECT_EQ(variant_of(exe), c.after);
        EXPECT_EQ(variant_of(server), c.after);
        EXPECT_EQ(names_in(install), (std::set<std::string>{"Nimbra-Support", "pylk.exe"}));
    }
}

TEST_F(Apply, ABlockingTaskThatThrowsIsAnInternalUpdateError) {
    test_support::AsyncRuntime runtime;
    common::BlockingPool pool(2);
    ThrowingFiles files;
    auto applied = runtime.run(apply_update_blocking(pool, zip_update(), relay_url, false, device_id, files));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "Interner Update-Fehler: Prozesstabelle voll");
    // Thrown after the swap: the old programs are back all the same.
    EXPECT_EQ(variant_of(exe), "old");
    EXPECT_EQ(variant_of(server), "old");
    EXPECT_EQ(names_in(install), (std::set<std::string>{"Nimbra-Support", "pylk.exe"}));
    files.copies_throw = true;
    auto replaced = runtime.run(replace_service_binary_blocking(pool, zip_update(), exe, files));
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), "Interner Update-Fehler: Datenträger weg");
    EXPECT_EQ(variant_of(exe), "old");
    EXPECT_EQ(names_in(install), (std::set<std::string>{"Nimbra-Support", "pylk.exe"}));

    // The same road with the real seam runs the update.
    auto done = runtime.run(apply_update_blocking(pool, zip_update(), relay_url, true, device_id));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(variant_of(exe), "new");
    EXPECT_EQ(record().front(), "new");
}

TEST_F(Apply, TheServiceBinaryIsSwappedTheSameWayAndTheRestartMustStart) {
    const fs::path installed = install / "service";
    place(installed, old_program());
    {
        FaultySwapFiles files;
        files.fail("spawn", testing::Fault::access_denied);
        auto replaced = replace_service_binary(new_service_executable(zip_update()), installed, files);
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error(), "Dienst-Neustart konnte nicht gestartet werden");
        EXPECT_EQ(variant_of(installed), "new") << "the new binary stays";
    }
    place(installed, old_program());
    {
        FaultySwapFiles files;
        files.add_rule("fail-bytes:service.new:65536:no-space");
        auto replaced = replace_service_binary(new_service_executable(zip_update()), installed, files);
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error(), "Neues Dienst-Binary konnte nicht kopiert werden");
        EXPECT_EQ(variant_of(installed), "old");
    }
    {
        FaultySwapFiles files;
        files.fail("aside:service.old", testing::Fault::access_denied);
        auto replaced = replace_service_binary(new_service_executable(zip_update()), installed, files);
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error(), "Laufendes Dienst-Binary konnte nicht verschoben werden");
        EXPECT_EQ(variant_of(installed), "old");
    }
    EXPECT_EQ(names_in(install), (std::set<std::string>{"Nimbra-Support", "pylk.exe", "service"}));
    auto replaced =
        replace_service_binary(new_service_executable(zip_update()), installed, platform::real_swap_files());
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(variant_of(installed), "new");
    const auto lines = record();
    // Variant, folder, mark, then the arguments.
    ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), std::vector<std::string>{"--restart-service"});
    EXPECT_EQ(lines.front(), "new");
}

// The swapping process (the service's worker) keeps a lock on the backup until it ends, as the
// window's does: a start's clean-up meanwhile (the restart's own) leaves the backup, which
// the start after the worker ended removes. A swap that failed holds nothing.
TEST_F(Apply, TheServiceSwapKeepsItsBackupUntilTheSwappingProcessEnds) {
    const fs::path installed = install / "service";
    const fs::path backup = installed.string() + ".old";
    platform::ScopedRunningExecutable as_service{[&] { return common::Result<fs::path>(installed); }};
    const auto restarted = [](const fs::path&) -> common::Result<void> { return {}; };

    place(installed, old_program());
    {
        FaultySwapFiles files;
        files.fail("rename:service.new", testing::Fault::access_denied);
        ASSERT_FALSE(replace_service_binary(new_service_executable(zip_update()), installed, files, restarted));
    }
    EXPECT_EQ(variant_of(installed), "old");
    place(backup, "left by an earlier swap");
    clean_up(platform::real_swap_files());
    EXPECT_FALSE(fs::exists(backup)) << "a failed swap let go of its lock";

    auto replaced =
        replace_service_binary(new_service_executable(zip_update()), installed, platform::real_swap_files(), restarted);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(variant_of(installed), "new");
    EXPECT_EQ(variant_of(backup), "old");
    clean_up(platform::real_swap_files());
    EXPECT_EQ(variant_of(backup), "old") << "removed while the swapping process lives";
    release_backup_locks();
    clean_up(platform::real_swap_files());
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(variant_of(installed), "new");
}

// The service restarts through the manager: the given restart runs once with the installed
// path after the swap, in place of a child of the service; its failure keeps the new binary.
TEST_F(Apply, AGivenServiceRestartRunsAfterTheSwapInPlaceOfASpawn) {
    const fs::path installed = install / "service";
    for (const bool starts : {true, false}) {
        SCOPED_TRACE(starts);
        release_backup_locks();
        place(installed, old_program());
        FaultySwapFiles files;
        files.fail("spawn", testing::Fault::access_denied);
        std::vector<std::string> restarted;
        auto replaced = replace_service_binary(new_service_executable(zip_update()), installed, files,
                                               [&](const fs::path& path) -> common::Result<void> {
                                                   restarted.push_back(variant_of(path));
                                                   if (starts) return {};
                                                   return common::make_error("Zugriff verweigert");
                                               });
        EXPECT_EQ(restarted, std::vector<std::string>{"new"});
        EXPECT_EQ(variant_of(installed), "new");
        if (starts) {
            EXPECT_TRUE(replaced) << replaced.error();
        } else {
            ASSERT_FALSE(replaced);
            EXPECT_EQ(replaced.error(), "Dienst-Neustart konnte nicht gestartet werden");
        }
    }
}

// The service's download folder goes once the new binary is in place, before the restart
// that ends the worker; a swap that failed leaves it, as before.
TEST_F(Apply, TheServiceUpdateRemovesItsDownloadFolderBeforeTheRestart) {
    const fs::path installed = install / "service";
    test_support::AsyncRuntime runtime;
    common::BlockingPool pool(2);
    {
        place(installed, old_program());
        FaultySwapFiles files;
        files.fail("rename:service.new", testing::Fault::access_denied);
        auto replaced = runtime.run(replace_service_binary_blocking(
            pool, zip_update(), installed, files, [](const fs::path&) -> common::Result<void> { return {}; }));
        ASSERT_FALSE(replaced);
        EXPECT_EQ(variant_of(installed), "old");
        EXPECT_TRUE(fs::exists(temp_dir));
    }
    release_backup_locks();
    std::optional<bool> folder_at_restart;
    auto replaced = runtime.run(replace_service_binary_blocking(
        pool, zip_update(), installed, platform::real_swap_files(), [&](const fs::path&) -> common::Result<void> {
            folder_at_restart = fs::exists(temp_dir);
            return {};
        }));
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(variant_of(installed), "new");
    EXPECT_EQ(folder_at_restart, std::optional<bool>(false));
    EXPECT_FALSE(fs::exists(temp_dir));
}

TEST(RelaunchArguments, EndWithControlExactlyWhenNotReadOnly) {
    EXPECT_EQ(relaunch_arguments("wss://r/t", "d 1", "0.6.0", false),
              (std::vector<std::string>{"--relay", "wss://r/t", "--device-id", "d 1", "--just-updated", "0.6.0",
                                        "--control"}));
    EXPECT_EQ(relaunch_arguments("wss://r/t", "d 1", "0.6.0", true),
              (std::vector<std::string>{"--relay", "wss://r/t", "--device-id", "d 1", "--just-updated", "0.6.0"}));
}

class Cleanup : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root);
#ifndef _WIN32
        // Another user must reach the temporary folder to plant something in it.
        fs::permissions(temp.path(), fs::perms::others_exec, fs::perm_options::add);
        fs::permissions(root, fs::perms::all | fs::perms::sticky_bit);
#endif
    }
    void age(const fs::path& path, std::chrono::seconds by) { test_support::set_write_time(path, now - by); }
    test_support::TempDir temp;
    const fs::path root = temp / "tmp";
    const fs::file_time_type now = fs::file_time_type::clock::now();
};

TEST_F(Cleanup, RemovesOnlyStaleUpdateFoldersOfItsOwnUserNeverThroughLinks) {
    const fs::path outside = temp / "outside";
    fs::create_directories(outside / "keep");
    std::ofstream(outside / "keep" / "file") << "x";
    // Wine makes no links: the rows with one are left out there.
    const bool links = !test_support::symlinks_unavailable();
    const struct {
        std::string name;
        std::string kind;  // folder, file, link
        int age;
        bool removed;
    } cases[] = {
        {"nimbra-update-0.6.0-11", "folder", 601, true}, {"nimbra-update-0.6.0-12", "folder", 599, false},
        {"nimbra-update-0.6.0-13", "file", 601, false},  {"Nimbra-Update-0.6.0-14", "folder", 601, false},
        {"nimbra-update-0.6.0-15", "link", 601, false},  {"other-0.6.0-16", "folder", 601, false},
    };
    for (const auto& c : cases) {
        const fs::path path = root / c.name;
        if (c.kind == "folder") {
            fs::create_directories(path / "app");
            std::ofstream(path / "app" / "pylk.exe") << "x";
            // A link inside leads out; it is removed, never followed.
            if (links) test_support::make_symlink(outside, path / "app" / "out");
            age(path / "app", std::chrono::seconds(c.age));
            age(path, std::chrono::seconds(c.age));
        } else if (c.kind == "file") {
            std::ofstream(path) << "x";
            age(path, std::chrono::seconds(c.age));
        } else if (links) {
            test_support::make_symlink(outside, path);
            age(outside, std::chrono::seconds(c.age));
        }
    }
#ifdef _WIN32
    const bool as_root = false;  // wine has one user
#else
    const bool as_root = ::geteuid() == 0;
#endif
    const fs::path foreign = root / "nimbra-update-0.6.0-17";
    if (as_root) {
        const std::string make = "setpriv --reuid=65534 --regid=65534 --clear-groups mkdir '" + foreign.string() + "'";
        ASSERT_EQ(std::system(make.c_str()), 0);
        age(foreign, std::chrono::seconds(601));
    }

    CleanupSettings settings;
    settings.temp_root = root;
    settings.now = now;
    FaultySwapFiles files;  // no running executable of an installation here
    platform::ScopedRunningExecutable running{[] { return common::Result<fs::path>(common::make_error("none")); }};
    cleanup_old_binaries(files, settings);

    for (const auto& c : cases) {
        if (c.kind == "link" && !links) continue;
        EXPECT_EQ(!fs::exists(fs::symlink_status(root / c.name)), c.removed) << c.name;
    }
    EXPECT_TRUE(fs::exists(outside / "keep" / "file"));
    if (links) {
        EXPECT_TRUE(fs::is_symlink(root / "nimbra-update-0.6.0-15"));
    }
    if (as_root) {
        EXPECT_TRUE(fs::is_directory(foreign)) << "another user's folder stays";
        fs::remove(foreign);
    }
    // Nothing to do is no failure either.
    cleanup_old_binaries(files, settings);
}

}  // namespace
}  // namespace nimbra::updater
