// The Linux sides under the service operations: the unit file, the install folder's
// checks and the machine registry stand-in (one JSON file).
#include "linux/systemd_unit.h"
#include "platform/machine_registry.h"
#include "platform/service_files.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "win_service/service_control.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace nimbra::platform;
using nimbra::win_service::sas_policy_key;
using nimbra::win_service::sas_policy_value;
using nimbra::win_service::service_definition;
using test_support::TempDir;

using test_support::read_file;

TEST(SystemdUnit, TheUnitRunsTheInstalledExecutableWithItsWordsQuotedForSystemd) {
    EXPECT_EQ(systemd_unit_text(service_definition("/opt/Nimbra Support/Nimbra-Support.exe")),
              "# Ermöglicht unbeaufsichtigten Remote-Support inkl. UAC-Dialogen und Anmeldebildschirm.\n"
              "[Unit]\n"
              "Description=Nimbra Remote Support\n"
              "After=systemd-logind.service\n"
              "StartLimitIntervalSec=0\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "ExecStart=\"/opt/Nimbra Support/Nimbra-Support.exe\" --service\n"
              "Restart=on-failure\n"
              "RestartSec=5s\n"
              "KillMode=mixed\n"
              "TimeoutStopSec=10s\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
    const std::pair<std::string, std::string> words[] = {
        {"/opt/a b", "\"/opt/a b\""},
        {"/x/100%/$HOME", "\"/x/100%%/$$HOME\""},
        {"/x/a\"b\\c", "\"/x/a\\\"b\\\\c\""},
        {"/x/line\nbreak", "\"/x/line\\x0abreak\""},
    };
    for (const auto& [word, quoted] : words) EXPECT_EQ(systemd_quoted(word), quoted) << word;
}

// The install folder's checks on Linux: a real folder of root that nobody else may write.
TEST(PrivateFolder, AFolderOthersMayChangeOrNoFolderIsRefused) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        std::string cause;
    };
    const Case cases[] = {
        {"group-writable", [](const fs::path& f) { fs::create_directories(f), ::chmod(f.c_str(), 0775); },
         "für andere beschreibbar"},
        {"world-writable", [](const fs::path& f) { fs::create_directories(f), ::chmod(f.c_str(), 0757); },
         "für andere beschreibbar"},
        {"a link to a folder",
         [](const fs::path& f) {
             fs::create_directories(f.parent_path() / "elsewhere");
             fs::create_directory_symlink(f.parent_path() / "elsewhere", f);
         },
         "kein Ordner"},
        {"a file", [](const fs::path& f) { fs::create_directories(f.parent_path()), std::ofstream(f) << "x"; },
         "kein Ordner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto folder = dir / "programs" / "Nimbra Support";
        c.plant(folder);
        auto prepared = prepare_private_folder(folder);
        EXPECT_FALSE(prepared);
        EXPECT_EQ(prepared.reason, c.cause);
    }
    // A new one is created 0755 whatever the creation mask.
    TempDir dir;
    const auto folder = dir / "new" / "Nimbra Support";
    const auto mask = ::umask(077);
    EXPECT_TRUE(prepare_private_folder(folder));
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The executable is copied with mode 0755 and replaces the target whole.
TEST(PrivateFolder, TheExecutableIsCopiedExecutableByAll) {
    TempDir dir;
    std::ofstream(dir / "from") << "program";
    ASSERT_TRUE(copy_executable(dir / "from", dir / "to"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "to").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    auto missing = copy_executable(dir / "missing", dir / "to");
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.error, ENOENT);
}

TEST(MachineRegistry, ReadsOnlyWhatTheWriterWritesInFoldersNobodyElseMayChange) {
    namespace p = nimbra::platform;
    using Outcome = p::MachineValue::Outcome;
    const std::string key(sas_policy_key);
    struct Case {
        std::string text;
        Outcome outcome;
        std::uint32_t value;
    };
    const Case cases[] = {
        {"{\"" +
             std::string("HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Policies"
                         "\\\\System") +
             "\": {\"SoftwareSASGeneration\": 3}}",
         Outcome::found, 3},
        {"{\"other\": {\"SoftwareSASGeneration\": 3}}", Outcome::absent, 0},
        {"{}", Outcome::absent, 0},
        {"[]", Outcome::failed, 0},
        {"{\"k\": 1}", Outcome::failed, 0},
        {"{\"k\": {\"v\": \"1\"}}", Outcome::failed, 0},
        {"{\"k\": {\"v\": -1}}", Outcome::failed, 0},
        {"{\"k\": {\"v\": 4294967296}}", Outcome::failed, 0},
        {"{\"k\": {\"v\": 1.5}}", Outcome::failed, 0},
        {"{\"k\": {\"v\": 1, \"v\": 2}}", Outcome::failed, 0},
        {"{\"k\": {}, \"k\": {}}", Outcome::failed, 0},
        {"{\"k\": {}} x", Outcome::failed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        const auto file = dir / "registry.json";
        std::ofstream(file) << c.text;
        auto read = p::read_machine_value(key, "SoftwareSASGeneration", file);
        EXPECT_EQ(read.outcome, c.outcome);
        EXPECT_EQ(read.value, c.value);
        // A file that cannot be read back is never overwritten.
        if (c.outcome == Outcome::failed) {
            EXPECT_FALSE(p::write_machine_value(key, "SoftwareSASGeneration", 1, file));
            EXPECT_EQ(read_file(file), c.text);
        }
    }

    // Writing keeps every other key and value; the file is ours alone.
    TempDir dir;
    const auto file = dir / "etc" / "registry.json";
    ASSERT_TRUE(p::write_machine_value("other", "x", 7, file));
    ASSERT_TRUE(p::write_machine_value(key, "SoftwareSASGeneration", 1, file));
    ASSERT_TRUE(p::write_machine_value(key, "Another", 4294967295u, file));
    ASSERT_TRUE(p::write_machine_value(key, "SoftwareSASGeneration", 0, file));
    EXPECT_EQ(p::read_machine_value("other", "x", file).value, 7u);
    EXPECT_EQ(p::read_machine_value(key, "Another", file).value, 4294967295u);
    auto sas = p::read_machine_value(key, "SoftwareSASGeneration", file);
    EXPECT_EQ(sas.outcome, Outcome::found);
    EXPECT_EQ(sas.value, 0u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // A folder or file others may change reads as absent and is never written.
    for (const auto& [target, mode] : {std::pair{file.parent_path(), 0775}, std::pair{file, 0666}}) {
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        EXPECT_EQ(p::read_machine_value(key, "SoftwareSASGeneration", file).outcome, Outcome::absent);
        EXPECT_FALSE(p::write_machine_value(key, "SoftwareSASGeneration", 1, file));
        ASSERT_EQ(::chmod(target.c_str(), target == file ? 0644 : 0755), 0);
    }
    EXPECT_EQ(p::read_machine_value(key, "SoftwareSASGeneration", file).value, 0u);
}

}  // namespace
