// The service operations against a recording manager and a clock of the test's own, in
// temporary folders; the real manager is exercised in the sandbox (sandbox_control_test).
#include "win_service/service_control.h"

#include "common/path_text.h"
#include "platform/host.h"
#include "platform/os_error.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "win_service/service_env.h"

#include <gtest/gtest.h>

#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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
    std::vector<std::string> detached_argv;
    std::vector<nimbra::platform::ServiceDefinition> configured;
    bool existing_unopenable = false;
    int status_queries = 0;
};

class RecordingManager final : public nimbra::platform::ServiceManagerBus {
public:
    explicit RecordingManager(std::shared_ptr<Script> script) : s_(std::move(script)) {}
    ServiceUnitStatus unit_status(std::string_view) override {
        ++s_->status_queries;
        return s_->state;
    }
    int configure(const nimbra::platform::ServiceDefinition& definition, bool* existing_unopenable) override {
        s_->configured.push_back(definition);
        if (existing_unopenable) *existing_unopenable = s_->existing_unopenable;
        return record("configure");
    }
    int remove(std::string_view) override { return record("remove"); }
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
    int start_detached(const std::vector<std::string>& argv) override {
        s_->detached_argv = argv;
        return record("detached");
    }

private:
    int record(const std::string& call) {
        s_->calls.push_back(call);
        auto it = s_->errors.find(call);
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
    std::vector<nimbra::platform::ManagerAccess> accesses;
    std::vector<nimbra::config::ClientConfig> saved;
    std::optional<std::uint32_t> policy;  // the machine's SoftwareSASGeneration
    fs::path executable;
    ScopedEnv env;
    // The service's folder is the known folder on Windows, whatever the environment says.
    nimbra::win_service::ScopedDataFolder data_folder{dir / "data"};
    nimbra::win_service::ScopedProgramsFolder programs_folder{dir / "programs"};
    ServiceControlSystem system;

    Rig() : env({{"ProgramData", (dir / "data").string()}, {"PROGRAMDATA", std::nullopt}}) {
        const auto start = std::chrono::steady_clock::time_point{} + 1000h;
        executable = dir / "build" / "Nimbra-Support";
        fs::create_directories(executable.parent_path());
        std::ofstream(executable) << "new program";
        fs::create_directories(dir / "data" / "nimbra-support");
        system = ServiceControlSystem{
            .open_manager =
                [this](nimbra::platform::ManagerAccess access) {
                    accesses.push_back(access);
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
            .save_config = [this](const nimbra::config::ClientConfig& c) -> common::Result<void> {
                saved.push_back(c);
                return {};
            },
            .read_sas_policy =
                [this] {
                    return policy
                               ? nimbra::platform::MachineValue{nimbra::platform::MachineValue::Outcome::found, *policy}
                               : nimbra::platform::MachineValue{};
                },
            .write_sas_policy = [this](std::uint32_t value) -> common::Result<void> {
                policy = value;
                return {};
            },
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

TEST(ServiceDefinition, TheInstalledExecutableWithServiceRestartedAfter5_15_30SecondsForADay) {
    using namespace std::chrono_literals;
    const auto d = service_definition("/opt/Nimbra Support/Nimbra-Support.exe");
    EXPECT_EQ(d.name, "NimbraSupport");
    EXPECT_EQ(d.display_name, "Nimbra Remote Support");
    EXPECT_EQ(d.description, "Ermöglicht unbeaufsichtigten Remote-Support inkl. UAC-Dialogen und Anmeldebildschirm.");
    EXPECT_EQ(d.program, fs::path("/opt/Nimbra Support/Nimbra-Support.exe"));
    EXPECT_EQ(d.args, std::vector<std::string>{"--service"});
    EXPECT_EQ(d.restart_delays, (std::vector<std::chrono::milliseconds>{5s, 15s, 30s}));
    EXPECT_EQ(d.failure_reset, 86400s);
}

TEST(ServiceInstallPath, TheMachinesProgramsFolderWhateverTheInstallersEnvironmentSays) {
    TempDir dir;
#ifdef _WIN32
    // The known folder: a "ProgramFiles" of the user's would put the service's program,
    // which runs as SYSTEM, into a folder the user can change.
    const auto fallback = nimbra::platform::installed_programs_folder() / "Nimbra Support" / "Nimbra-Support.exe";
    const auto planted = fallback;
#else
    const auto fallback = nimbra::platform::machine_programs_folder() / "Nimbra Support" / "Nimbra-Support.exe";
    // Linux has no known folder: the variable stands in for it.
    const auto planted = dir / "programs" / "Nimbra Support" / "Nimbra-Support.exe";
#endif
    const std::pair<std::optional<std::string>, fs::path> cases[] = {
        {common::path_to_utf8(dir / "programs"), planted},
        {std::nullopt, fallback},
        {"relative", fallback},
        {"", fallback},
    };
    for (const auto& [value, path] : cases) {
        ScopedEnv env{{{"ProgramFiles", value}, {"PROGRAMFILES", std::nullopt}}};
        EXPECT_EQ(service_install_path(), path) << value.value_or("(unset)");
        EXPECT_EQ(previous_executable_path(service_install_path()).filename(), "Nimbra-Support.exe.old");
    }
    nimbra::win_service::ScopedProgramsFolder test_folder(dir / "test");
    EXPECT_EQ(service_install_path(), dir / "test" / "Nimbra Support" / "Nimbra-Support.exe");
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
        {"stop, still running after 12 s",
         running,
         {},
         {},
         [](Rig& r) { return stop_service(r.system); },
         "Windows-Dienst wurde nicht rechtzeitig beendet.",
         12s,
         {"stop"}},
        {"stop, stops at once", running, {}, stopped, [](Rig& r) { return stop_service(r.system); }, "", 0ms, {"stop"}},
        {"stop without a service", missing_unit, {}, {}, [](Rig& r) { return stop_service(r.system); }, "", 0ms, {}},
        {"start, starting for ever",
         stopped,
         starting,
         {},
         [](Rig& r) { return start_service(r.system); },
         "",
         10s,
         {"start"}},
        {"start on a running service",
         running,
         {},
         {},
         [](Rig& r) { return start_service(r.system); },
         "",
         0ms,
         {"start"}},
        {"start without a service",
         missing_unit,
         {},
         {},
         [](Rig& r) { return start_service(r.system); },
         "Windows-Dienst ist nicht installiert.",
         0ms,
         {}},
        {"restart without a service",
         missing_unit,
         {},
         {},
         [](Rig& r) { return restart_service(r.system); },
         "Windows-Dienst ist nicht installiert.",
         400ms,
         {}},
        {"restart that cannot stop",
         running,
         {},
         {},
         [](Rig& r) { return restart_service(r.system); },
         "Windows-Dienst wurde nicht rechtzeitig beendet.",
         12s,
         {"stop"}},
        {"restart",
         running,
         running,
         stopped,
         [](Rig& r) { return restart_service(r.system); },
         "",
         400ms,
         {"stop", "start"}},
        {"install, service starting for ever",
         missing_unit,
         starting,
         {},
         [](Rig& r) { return install_service({}, r.system); },
         "",
         10s,
         {"configure", "start"}},
        {"install over a service that does not stop",
         running,
         running,
         {},
         [](Rig& r) { return install_service({}, r.system); },
         "",
         12s,
         {"stop", "configure", "start"}},
        {"uninstall of a service that does not stop",
         running,
         {},
         {},
         [](Rig& r) { return uninstall_service(r.system); },
         "",
         12s,
         {"stop", "remove"}},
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
        int manager_error;  // the connection fails with this code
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
    // Codes as the system's manager answers them; only a refusal of rights is told apart.
    const int refused = nimbra::platform::rights_refused_error();
    const Case cases[] = {
        {"install, no manager",
         1234,
         {},
         install,
         "Service Control Manager konnte nicht geöffnet werden (Fehler 1234)"},
        {"install, manager refused", refused, {}, install, admin_install},
        {"install, configure refused", 0, {{"configure", refused}}, install, admin_install},
        {"install, stop refused", 0, {{"stop", refused}}, install, admin_install},
        {"install, configure fails",
         0,
         {{"configure", 1072}},
         install,
         "Windows-Dienst konnte nicht angelegt werden (Fehler 1072)"},
        {"install, existing service cannot be opened",
         0,
         {{"configure", refused}},
         [](Rig& r) {
             r.script->existing_unopenable = true;
             return install_service({}, r.system);
         },
         "Bestehender Dienst konnte nicht geöffnet werden"},
        {"install, start fails",
         0,
         {{"start", 1053}},
         install,
         "Windows-Dienst konnte nicht gestartet werden (Fehler 1053)"},
        {"install, start refused", 0, {{"start", refused}}, install, admin_install},
        {"uninstall, no manager", 1234, {}, uninstall, admin_uninstall},
        {"uninstall, remove refused", 0, {{"remove", refused}}, uninstall, admin_uninstall},
        {"uninstall, remove fails",
         0,
         {{"remove", 1072}},
         uninstall,
         "Dienst konnte nicht gelöscht werden (Fehler 1072)"},
        {"start, no manager", 1234, {}, start, "Service Control Manager konnte nicht geöffnet werden"},
        {"start fails", 0, {{"start", 1058}}, start, "Dienst konnte nicht gestartet werden (Fehler 1058)"},
        {"stop, no manager", 1234, {}, stop, "Service Control Manager konnte nicht geöffnet werden"},
        // Refused outright: nothing to wait for.
        {"stop refused", 0, {{"stop", refused}}, stop, "Windows-Dienst wurde nicht rechtzeitig beendet."},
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
    for (auto run :
         {+[](Rig& r) { return install_service({}, r.system); }, +[](Rig& r) { return uninstall_service(r.system); }}) {
        auto result = run(rig);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("Administrator-Rechte erforderlich")) << result.error();
    }
    EXPECT_TRUE(rig.saved.empty());
    EXPECT_TRUE(rig.script->calls.empty());
    EXPECT_FALSE(fs::exists(rig.install_path().parent_path()));
    EXPECT_EQ(rig.policy, std::nullopt);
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
    ASSERT_EQ(rig.script->configured.size(), 1u);
    EXPECT_EQ(rig.script->configured[0].program, rig.install_path()) << "never the running executable's path";
    EXPECT_EQ(rig.script->configured[0].args, std::vector<std::string>{"--service"});
    EXPECT_EQ(rig.policy, 1u) << "an absent policy becomes 1";
    EXPECT_EQ(rig.script->calls, (std::vector<std::string>{"configure", "start"}));

    // Again from the installed executable itself: nothing copied, the same unit, the service
    // stopped first; a policy set meanwhile is kept.
    rig.policy = 2;
    rig.executable = rig.install_path();
    // Whole seconds: every file system keeps them.
    const auto long_ago = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - 1000h);
    fs::last_write_time(rig.install_path(), long_ago);
    rig.script->calls.clear();
    rig.script->after_stop = unit_in("inactive", "dead");
    ASSERT_TRUE(install_service(config, rig.system));
    EXPECT_EQ(fs::last_write_time(rig.install_path()), long_ago) << "copied onto itself";
    EXPECT_EQ(rig.script->calls, (std::vector<std::string>{"stop", "configure", "start"}));
    ASSERT_EQ(rig.script->configured.size(), 2u);
    EXPECT_EQ(rig.script->configured[1].program, rig.install_path());
    EXPECT_EQ(rig.policy, 2u);
}

TEST(ServiceInstall, AFailedCopyPutsThePreviousExecutableBack) {
    AsAdministrator admin;
    Rig rig;
    fs::create_directories(rig.install_path().parent_path());
    std::ofstream(rig.install_path()) << "previous program";
    rig.executable = rig.dir / "build" / "missing";
    auto result = install_service({}, rig.system);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Konnte " + common::path_to_utf8(rig.executable) + " nicht nach " +
                                  common::path_to_utf8(rig.install_path()) + " kopieren");
    EXPECT_FALSE(result.cause().empty());
    EXPECT_EQ(read_file(rig.install_path()), "previous program");
    EXPECT_FALSE(fs::exists(previous_executable_path(rig.install_path())));
    // Nothing else was attempted and no temporary file is left.
    EXPECT_EQ(rig.script->calls, std::vector<std::string>{});
    for (const auto& entry : fs::directory_iterator(rig.install_path().parent_path()))
        EXPECT_EQ(entry.path().filename(), "Nimbra-Support.exe");
}

TEST(ServiceInstall, AnInstallFolderThatIsNoFolderIsRefusedBeforeTheManagerIsAsked) {
    AsAdministrator admin;
    Rig rig;
    const auto folder = rig.install_path().parent_path();
    fs::create_directories(folder.parent_path());
    std::ofstream(folder) << "x";
    auto result = install_service({}, rig.system);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Konnte Installationsordner " + common::path_to_utf8(folder) + " nicht anlegen");
    EXPECT_FALSE(result.cause().empty());
    EXPECT_TRUE(rig.script->calls.empty());
    EXPECT_TRUE(rig.accesses.empty());
}

// After the update has swapped the service's executable in, the restart runs on its own,
// outside the service, whose stop would end it halfway.
TEST(ServiceBinary, TheRestartAfterAnUpdateRunsOutsideTheService) {
    struct Case {
        std::string name;
        int manager_error, detached_error;
        std::string error;
        std::vector<std::string> calls;
    };
    const int refused = nimbra::platform::rights_refused_error();
    const Case cases[] = {
        {"started", 0, 0, "", {"detached"}},
        {"refused", 0, refused, nimbra::platform::os_error_text(refused), {"detached"}},
        {"no manager", 1234, 0, "Service Control Manager konnte nicht geöffnet werden (Fehler 1234)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.manager_error = c.manager_error;
        if (c.detached_error) rig.script->errors["detached"] = c.detached_error;
        auto started = start_service_restart(rig.install_path(), rig.system);
        EXPECT_EQ(started ? "" : started.error(), c.error);
        EXPECT_EQ(rig.script->calls, c.calls);
        if (!c.calls.empty()) {
            EXPECT_EQ(rig.script->detached_argv,
                      (std::vector<std::string>{common::path_to_utf8(rig.install_path()), "--restart-service"}));
        }
    }
}

}  // namespace
