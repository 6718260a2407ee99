// The service operations against a recording manager and a clock of the test's own, in
// temporary folders; the real manager is exercised in the sandbox (sandbox_control_test).
#include "win_service/service_control.h"

#include "platform/machine_registry.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "win_service/service_env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace nimbra::win_service;
using nimbra::platform::ServiceUnitStatus;
using test_support::ScopedEnv;
using test_support::TempDir;

ServiceUnitStatus unit_in(std::string active, std::string sub) {
    return {ServiceUnitStatus::Outcome::read, std::move(active), std::move(sub), "loaded"};
}
const ServiceUnitStatus missing_unit{ServiceUnitStatus::Outcome::not_found, "", "", "not-found"};

// What the manager was asked and what it answers; the state may follow the calls.
struct Script {
    std::vector<std::string> calls;
    std::map<std::string, int> errors;  // method -> errno it answers
    ServiceUnitStatus state = missing_unit;
    // The state after a successful start or stop request (none: unchanged).
    std::optional<ServiceUnitStatus> after_start, after_stop;
    std::vector<std::string> transient_argv;
    int status_queries = 0;
};

class RecordingManager final : public nimbra::platform::ServiceManagerBus {
public:
    explicit RecordingManager(std::shared_ptr<Script> script) : s_(std::move(script)) {}
    ServiceUnitStatus unit_status(std::string_view) override {
        ++s_->status_queries;
        return s_->state;
    }
    int reload() override { return record("reload"); }
    int enable_unit_file(std::string_view) override { return record("enable"); }
    int disable_unit_file(std::string_view) override { return record("disable"); }
    int start_unit(std::string_view) override {
        const int r = record("start");
        if (r == 0 && s_->after_start) s_->state = *s_->after_start;
        return r;
    }
    int stop_unit(std::string_view) override {
        const int r = record("stop");
        if (r == 0 && s_->after_stop) s_->state = *s_->after_stop;
        return r;
    }
    int start_transient_unit(std::string_view unit, const std::vector<std::string>& argv) override {
        s_->transient_argv = argv;
        return record("transient " + std::string(unit.substr(0, 22)));
    }

private:
    int record(const std::string& call) {
        s_->calls.push_back(call);
        auto it = s_->errors.find(call.substr(0, call.find(' ')));
        return it == s_->errors.end() ? 0 : it->second;
    }
    std::shared_ptr<Script> s_;
};

// The operations on a recording manager and a clock that moves only when they sleep, with
// the install, unit, registry and data folders in a temporary folder.
struct Rig {
    TempDir dir;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::chrono::milliseconds slept{0};
    std::vector<std::chrono::milliseconds> sleeps;
    int manager_error = 0;
    std::vector<nimbra::config::ClientConfig> saved;
    fs::path executable;
    ScopedEnv env;
    ServiceControlSystem system;

    Rig()
        : env({{"ProgramFiles", (dir / "programs").string()},
               {"PROGRAMFILES", std::nullopt},
               {"ProgramData", (dir / "data").string()},
               {"PROGRAMDATA", std::nullopt}}) {
        const auto start = std::chrono::steady_clock::time_point{} + 1000h;
        executable = dir / "build" / "Nimbra-Support";
        fs::create_directories(executable.parent_path());
        std::ofstream(executable) << "new program";
        fs::create_directories(dir / "units");
        fs::create_directories(dir / "data" / "nimbra-support");
        system = ServiceControlSystem{
            .open_manager =
                [this] {
                    nimbra::platform::OpenedServiceManager opened;
                    if (manager_error != 0) opened.error = manager_error;
                    else opened.bus = std::make_unique<RecordingManager>(script);
                    return opened;
                },
            .now = [this, start] { return start + slept; },
            .sleep =
                [this](std::chrono::milliseconds d) {
                    slept += d;
                    sleeps.push_back(d);
                },
            .own_executable = [this] { return std::optional(executable); },
            .save_config =
                [this](const nimbra::config::ClientConfig& c) -> common::Result<void> {
                    saved.push_back(c);
                    return {};
                },
            .unit_folder = dir / "units",
            .registry_file = dir / "registry" / "registry.json",
        };
    }
    fs::path install_path() const { return dir / "programs" / "Nimbra Support" / "Nimbra-Support.exe"; }
    fs::path ipc_file() const { return dir / "data" / "nimbra-support" / "ipc.json"; }
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The account check answers "administrator" for the whole test, whoever runs it.
struct AsAdministrator {
    ScopedAccountChecks checks{[] { return true; }, [] { return false; }};
};

TEST(ServiceUnit, TheUnitRunsTheInstalledExecutableWithItsWordsQuotedForSystemd) {
    EXPECT_EQ(service_unit_text("/opt/Nimbra Support/Nimbra-Support.exe"),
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

TEST(ServiceInstallPath, ProgramFilesWhenAbsoluteElseOpt) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"/srv/programs", "/srv/programs/Nimbra Support/Nimbra-Support.exe"},
        {std::nullopt, "/opt/Nimbra Support/Nimbra-Support.exe"},
        {"relative", "/opt/Nimbra Support/Nimbra-Support.exe"},
        {"", "/opt/Nimbra Support/Nimbra-Support.exe"},
    };
    for (const auto& [value, path] : cases) {
        ScopedEnv env{{{"ProgramFiles", value}, {"PROGRAMFILES", std::nullopt}}};
        EXPECT_EQ(service_install_path(), path);
        EXPECT_EQ(previous_executable_path(service_install_path()).filename(), "Nimbra-Support.exe.old");
    }
}

// The waits: how long each operation polls a manager that never reaches the state, and
// that none waits once the state is there.
TEST(ServiceWaits, EachOperationPollsEvery200MsUpToItsLimit) {
    AsAdministrator admin;
    struct Case {
        std::string name;
        ServiceUnitStatus state;
        std::optional<ServiceUnitStatus> after_start, after_stop;
        std::function<common::Result<void>(Rig&)> run;
        std::string error;  // empty: success
        std::chrono::milliseconds slept;
        std::vector<std::string> calls;
    };
    const auto running = unit_in("active", "running");
    const auto starting = unit_in("activating", "start");
    const auto stopped = unit_in("inactive", "dead");
    const Case cases[] = {
        {"stop, still running after 12 s", running, {}, {}, [](Rig& r) { return stop_service(r.system); },
         "Windows-Dienst wurde nicht rechtzeitig beendet.", 12s, {"stop"}},
        {"stop, stops at once", running, {}, stopped, [](Rig& r) { return stop_service(r.system); }, "", 0ms,
         {"stop"}},
        {"stop without a service", missing_unit, {}, {}, [](Rig& r) { return stop_service(r.system); }, "", 0ms, {}},
        {"start, starting for ever", stopped, starting, {}, [](Rig& r) { return start_service(r.system); }, "", 10s,
         {"start"}},
        {"start on a running service", running, {}, {}, [](Rig& r) { return start_service(r.system); }, "", 0ms,
         {"start"}},
        {"start without a service", missing_unit, {}, {}, [](Rig& r) { return start_service(r.system); },
         "Windows-Dienst ist nicht installiert.", 0ms, {}},
        {"restart without a service", missing_unit, {}, {}, [](Rig& r) { return restart_service(r.system); },
         "Windows-Dienst ist nicht installiert.", 400ms, {}},
        {"restart that cannot stop", running, {}, {}, [](Rig& r) { return restart_service(r.system); },
         "Windows-Dienst wurde nicht rechtzeitig beendet.", 12s, {"stop"}},
        {"restart", running, running, stopped, [](Rig& r) { return restart_service(r.system); }, "", 400ms,
         {"stop", "start"}},
        {"install, service starting for ever", missing_unit, starting, {},
         [](Rig& r) { return install_service({}, r.system); }, "", 10s, {"reload", "enable", "start"}},
        {"install over a service that does not stop", running, running, {},
         [](Rig& r) { return install_service({}, r.system); }, "", 12s, {"stop", "reload", "enable", "start"}},
        {"uninstall of a service that does not stop", running, {}, {},
         [](Rig& r) { return uninstall_service(r.system); }, "", 12s, {"stop", "disable", "reload"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.script->state = c.state;
        rig.script->after_start = c.after_start;
        rig.script->after_stop = c.after_stop;
        auto result = c.run(rig);
        EXPECT_EQ(result ? "" : result.error(), c.error);
        EXPECT_EQ(rig.script->calls, c.calls);
        EXPECT_GE(rig.slept, c.slept);
        // A poll interval at most beyond the limit, and only 200 ms steps besides the restart's pause.
        EXPECT_LT(rig.slept, c.slept + 200ms + 1ms);
        for (auto d : rig.sleeps) EXPECT_TRUE(d == 200ms || d == 400ms) << d.count();
    }
}

TEST(ServiceWaits, AStoppedServiceLosesItsEndpointFileAndAStopThatFailedKeepsIt) {
    AsAdministrator admin;
    for (const bool stops : {true, false}) {
        Rig rig;
        std::ofstream(rig.ipc_file()) << "{}";
        rig.script->state = unit_in("active", "running");
        if (stops) rig.script->after_stop = unit_in("failed", "failed");
        auto result = stop_service(rig.system);
        EXPECT_EQ(result.ok(), stops);
        EXPECT_EQ(fs::exists(rig.ipc_file()), !stops);
    }
}

TEST(ServiceManagerAnswers, RefusalsAndAnUnreachableManagerGiveEachOperationsText) {
    struct Case {
        std::string name;
        int manager_error;  // the connection fails with this errno
        std::map<std::string, int> errors;
        std::function<common::Result<void>(Rig&)> run;
        std::string error;
    };
    auto install = [](Rig& r) { return install_service({}, r.system); };
    auto uninstall = [](Rig& r) { return uninstall_service(r.system); };
    auto start = [](Rig& r) { return start_service(r.system); };
    auto stop = [](Rig& r) { return stop_service(r.system); };
    const std::string admin_install = "Administrator-Rechte erforderlich, um den Windows-Dienst zu installieren.";
    const std::string admin_uninstall = "Administrator-Rechte erforderlich, um den Dienst zu deinstallieren.";
    const Case cases[] = {
        {"install, no bus", ECONNREFUSED, {}, install,
         "Service Control Manager konnte nicht geöffnet werden (Fehler 111)"},
        {"install, reload refused", 0, {{"reload", EACCES}}, install, admin_install},
        {"install, enable refused", 0, {{"enable", EACCES}}, install, admin_install},
        {"install, stop refused", 0, {{"stop", EACCES}}, install, admin_install},
        {"install, reload fails", 0, {{"reload", EIO}}, install, "Windows-Dienst konnte nicht angelegt werden (Fehler 5)"},
        {"install, enable fails", 0, {{"enable", ENOENT}}, install,
         "Windows-Dienst konnte nicht angelegt werden (Fehler 2)"},
        {"install, unit cannot be written", 0, {},
         [](Rig& r) {
             r.system.unit_folder = r.dir / "no such folder";
             return install_service({}, r.system);
         },
         "Windows-Dienst konnte nicht angelegt werden (Fehler 2)"},
        {"install, start fails", 0, {{"start", ENOEXEC}}, install,
         "Windows-Dienst konnte nicht gestartet werden (Fehler 8)"},
        {"uninstall, no bus", ECONNREFUSED, {}, uninstall, admin_uninstall},
        {"uninstall, disable refused", 0, {{"disable", EACCES}}, uninstall, admin_uninstall},
        {"uninstall, disable fails", 0, {{"disable", EIO}}, uninstall, "Dienst konnte nicht gelöscht werden (Fehler 5)"},
        {"start, no bus", ENOENT, {}, start, "Service Control Manager konnte nicht geöffnet werden"},
        {"start fails", 0, {{"start", EACCES}}, start, "Dienst konnte nicht gestartet werden (Fehler 13)"},
        {"stop, no bus", ENOENT, {}, stop, "Service Control Manager konnte nicht geöffnet werden"},
        // Refused outright: nothing to wait for.
        {"stop refused", 0, {{"stop", EACCES}}, stop, "Windows-Dienst wurde nicht rechtzeitig beendet."},
    };
    AsAdministrator admin;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.manager_error = c.manager_error;
        rig.script->state = unit_in("active", "running");
        rig.script->after_stop = unit_in("inactive", "dead");
        rig.script->errors = c.errors;
        auto result = c.run(rig);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        if (c.name == "stop refused") {
            EXPECT_EQ(rig.slept, 0ms);
        }
    }
}

TEST(ServiceInstall, WithoutAdministratorRightsNothingIsWritten) {
    Rig rig;
    ScopedAccountChecks user{[] { return false; }, [] { return false; }};
    for (auto run : {+[](Rig& r) { return install_service({}, r.system); },
                     +[](Rig& r) { return uninstall_service(r.system); }}) {
        auto result = run(rig);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("Administrator-Rechte erforderlich")) << result.error();
    }
    EXPECT_TRUE(rig.saved.empty());
    EXPECT_TRUE(rig.script->calls.empty());
    EXPECT_FALSE(fs::exists(rig.install_path().parent_path()));
    EXPECT_FALSE(fs::exists(rig.system.registry_file));
    EXPECT_TRUE(fs::is_empty(rig.dir / "units"));
}

TEST(ServiceInstall, PutsTheExecutableTheUnitAndTheDefaultPolicyInPlace) {
    AsAdministrator admin;
    Rig rig;
    rig.script->after_start = unit_in("active", "running");
    nimbra::config::ClientConfig config;
    config.relay_url = "wss://relay.example/ws";
    ASSERT_TRUE(install_service(config, rig.system));
    ASSERT_EQ(rig.saved.size(), 1u);
    EXPECT_EQ(rig.saved[0].relay_url, config.relay_url);
    EXPECT_EQ(read_file(rig.install_path()), "new program");
    EXPECT_FALSE(fs::exists(previous_executable_path(rig.install_path())));
    EXPECT_EQ(read_file(rig.dir / "units" / "NimbraSupport.service"), service_unit_text(rig.install_path()));
    struct stat st {};
    ASSERT_EQ(::stat(rig.install_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((rig.dir / "units" / "NimbraSupport.service").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(rig.install_path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    const auto policy = nimbra::platform::read_machine_value(sas_policy_key, sas_policy_value, rig.system.registry_file);
    EXPECT_EQ(policy.outcome, nimbra::platform::MachineValue::Outcome::found);
    EXPECT_EQ(policy.value, 1u);
    EXPECT_EQ(rig.script->calls, (std::vector<std::string>{"reload", "enable", "start"}));

    // Again from the installed executable itself: nothing copied, the same unit, the service
    // stopped first; a policy set meanwhile is kept.
    ASSERT_TRUE(nimbra::platform::write_machine_value(sas_policy_key, sas_policy_value, 2, rig.system.registry_file));
    rig.executable = rig.install_path();
    ASSERT_EQ(::stat(rig.install_path().c_str(), &st), 0);
    const auto ino = st.st_ino;
    rig.script->calls.clear();
    rig.script->after_stop = unit_in("inactive", "dead");
    ASSERT_TRUE(install_service(config, rig.system));
    ASSERT_EQ(::stat(rig.install_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, ino);
    EXPECT_EQ(rig.script->calls, (std::vector<std::string>{"stop", "reload", "enable", "start"}));
    EXPECT_EQ(nimbra::platform::read_machine_value(sas_policy_key, sas_policy_value, rig.system.registry_file).value, 2u);
}

TEST(ServiceInstall, AFailedCopyPutsThePreviousExecutableBack) {
    AsAdministrator admin;
    Rig rig;
    fs::create_directories(rig.install_path().parent_path());
    std::ofstream(rig.install_path()) << "previous program";
    rig.executable = rig.dir / "build" / "missing";
    auto result = install_service({}, rig.system);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Konnte " + rig.executable.string() + " nicht nach " + rig.install_path().string() +
                                  " kopieren");
    EXPECT_EQ(result.cause(), std::strerror(ENOENT));
    EXPECT_EQ(read_file(rig.install_path()), "previous program");
    EXPECT_FALSE(fs::exists(previous_executable_path(rig.install_path())));
    // Nothing else was attempted and no temporary file is left.
    EXPECT_EQ(rig.script->calls, std::vector<std::string>{});
    for (const auto& entry : fs::directory_iterator(rig.install_path().parent_path()))
        EXPECT_EQ(entry.path().filename(), "Nimbra-Support.exe");
}

TEST(ServiceInstall, AnInstallFolderOthersMayChangeIsRefused) {
    AsAdministrator admin;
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
        Rig rig;
        const auto folder = rig.install_path().parent_path();
        c.plant(folder);
        auto result = install_service({}, rig.system);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Konnte Installationsordner " + folder.string() + " nicht anlegen");
        EXPECT_EQ(result.cause(), c.cause);
        EXPECT_TRUE(rig.script->calls.empty());
        EXPECT_FALSE(fs::exists(folder / "Nimbra-Support.exe"));
    }
}

// After the update has swapped the service's executable in, the restart runs as a transient
// unit of its own, outside the service's control group, whose stop would end it halfway.
TEST(ServiceBinary, TheRestartAfterAnUpdateRunsOutsideTheService) {
    struct Case {
        std::string name;
        int manager_error, transient_error;
        std::string error;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"started", 0, 0, "", {"transient NimbraSupport-restart-"}},
        {"refused", 0, EACCES, std::strerror(EACCES), {"transient NimbraSupport-restart-"}},
        {"no manager", ECONNREFUSED, 0,
         "Service Control Manager konnte nicht geöffnet werden (Fehler " + std::to_string(ECONNREFUSED) + ")", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.manager_error = c.manager_error;
        if (c.transient_error) rig.script->errors["transient"] = c.transient_error;
        auto started = start_service_restart(rig.install_path(), rig.system);
        EXPECT_EQ(started ? "" : started.error(), c.error);
        EXPECT_EQ(rig.script->calls, c.calls);
        if (!c.calls.empty())
            EXPECT_EQ(rig.script->transient_argv,
                      (std::vector<std::string>{rig.install_path().string(), "--restart-service"}));
    }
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
        {"{\"" + std::string("HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Policies"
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
