// The service seams' Windows sides against the real service control manager (wine's, here):
// a probe program installed as a service of its own (a new name each run) and as
// NimbraSupport, read back with the manager's own queries; its worker in the console
// session; Ctrl+Alt+Del through a stand-in sas.dll. Every service a test installs is
// stopped and deleted when the test ends, also when it fails.
#include "common/path_text.h"
#include "common/random.h"
#include "common/win/text.h"
#include "platform/machine_registry.h"
#include "platform/sas.h"
#include "platform/service_manager.h"
#include "support/build_file.h"
#include "support/file_text.h"
#include "support/os.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "win/sas_library.h"
#include "win_service/secure_attention.h"
#include "win_service/service_control.h"
#include "win_service/service_env.h"
#include "win_service/service_state.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace nimbra;
using common::win::widen;
using test_support::TempDir;

using test_support::read_file;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

SC_HANDLE open_scm() { return ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); }

// Stops and deletes the service `name` when it goes, whatever the test left.
class InstalledService {
public:
    explicit InstalledService(std::string name) : name_(std::move(name)) {}
    ~InstalledService() {
        SC_HANDLE manager = open_scm();
        if (!manager) return;
        if (SC_HANDLE service = ::OpenServiceW(manager, widen(name_).c_str(), SERVICE_ALL_ACCESS)) {
            SERVICE_STATUS status{};
            ::ControlService(service, SERVICE_CONTROL_STOP, &status);
            eventually(
                [&] { return ::QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED; },
                15s);
            ::DeleteService(service);
            ::CloseServiceHandle(service);
        }
        ::CloseServiceHandle(manager);
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// The manager's own answers about one service.
struct ServiceFacts {
    DWORD type = 0, start = 0, error_control = 0;
    std::wstring command, account, display;
    std::wstring description;
    DWORD reset = 0;
    std::vector<std::pair<SC_ACTION_TYPE, DWORD>> actions;
    bool reboot_message = false, command_on_failure = false;
};

ServiceFacts read_back(const std::string& name) {
    ServiceFacts facts;
    SC_HANDLE manager = open_scm();
    SC_HANDLE service = ::OpenServiceW(manager, widen(name).c_str(), SERVICE_QUERY_CONFIG);
    EXPECT_NE(service, nullptr);
    if (!service) return facts;
    alignas(8) unsigned char buffer[8192];
    DWORD needed = 0;
    if (::QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer), sizeof buffer, &needed)) {
        const auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
        facts.type = config->dwServiceType;
        facts.start = config->dwStartType;
        facts.error_control = config->dwErrorControl;
        facts.command = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
        facts.account = config->lpServiceStartName ? config->lpServiceStartName : L"";
        facts.display = config->lpDisplayName ? config->lpDisplayName : L"";
    }
    if (::QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, buffer, sizeof buffer, &needed)) {
        const auto* text = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer);
        facts.description = text->lpDescription ? text->lpDescription : L"";
    }
    if (::QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer, sizeof buffer, &needed)) {
        const auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer);
        facts.reset = failure->dwResetPeriod;
        facts.reboot_message = failure->lpRebootMsg && *failure->lpRebootMsg;
        facts.command_on_failure = failure->lpCommand && *failure->lpCommand;
        for (DWORD i = 0; i < failure->cActions; ++i)
            facts.actions.emplace_back(failure->lpsaActions[i].Type, failure->lpsaActions[i].Delay);
    }
    ::CloseServiceHandle(service);
    ::CloseServiceHandle(manager);
    return facts;
}

bool process_runs(DWORD pid) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return false;
    const bool runs = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return runs;
}

void kill_process(DWORD pid) {
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(process, nullptr) << pid;
    ::TerminateProcess(process, 9);
    ::WaitForSingleObject(process, 5000);
    ::CloseHandle(process);
}

// The workers the probe's service started, by the records they wrote beside it.
struct Worker {
    DWORD pid = 0;
    std::string record;
};
std::vector<Worker> workers_of(const fs::path& folder) {
    std::vector<Worker> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder / "workers", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        found.push_back({static_cast<DWORD>(std::stoul(name)), read_file(entry.path())});
    }
    return found;
}
std::vector<Worker> live_workers(const fs::path& folder) {
    std::vector<Worker> live;
    for (auto& worker : workers_of(folder))
        if (process_runs(worker.pid)) live.push_back(worker);
    return live;
}

// A copy of the probe in a folder of the test's own, so that its records are the test's.
fs::path probe_in(const TempDir& dir) {
    const auto probe = fs::absolute(dir / "probe.exe");
    fs::copy_file(fs::path(SERVICE_PROBE), probe);
    return probe;
}

std::string console_session() { return std::to_string(::WTSGetActiveConsoleSessionId()); }

// The probe as the service `installed` names, configured through the seam.
std::unique_ptr<platform::ServiceManagerBus> configured_probe(const fs::path& probe,
                                                              const InstalledService& installed) {
    auto definition = win_service::service_definition(probe);
    definition.name = installed.name();
    auto opened = platform::open_service_manager(platform::ManagerAccess::full);
    EXPECT_TRUE(opened.bus) << opened.error;
    if (opened.bus) {
        EXPECT_EQ(opened.bus->configure(definition), 0);
    }
    return std::move(opened.bus);
}

constexpr const wchar_t* policy_key = LR"(SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System)";

// The policy value where Windows reads it, in the 64-bit view; none when absent.
std::optional<DWORD> policy_in_registry() {
    DWORD value = 0, bytes = sizeof value;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, policy_key, L"SoftwareSASGeneration",
                       RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr, &value, &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

// The machine's Ctrl+Alt+Del policy as the test sets it, put back as it was at the end.
class SasPolicy {
public:
    SasPolicy() { before_ = win_service::read_sas_policy(); }
    ~SasPolicy() {
        if (before_)
            (void)platform::write_machine_value(win_service::sas_policy_key, win_service::sas_policy_value, *before_);
        else remove();
    }
    void set(std::uint32_t value) {
        ASSERT_TRUE(platform::write_machine_value(win_service::sas_policy_key, win_service::sas_policy_value, value));
    }
    void remove() { ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, policy_key, L"SoftwareSASGeneration"); }

private:
    std::optional<std::uint32_t> before_;
};

TEST(WindowsServiceManager, ConfiguresStartsStopsAndRemovesARealService) {
    TempDir dir;
    const auto probe = probe_in(dir);
    InstalledService installed("NimbraTest-" + common::random_hex(4));
    auto definition = win_service::service_definition(probe);
    definition.name = installed.name();

    auto opened = platform::open_service_manager(platform::ManagerAccess::full);
    ASSERT_TRUE(opened.bus) << opened.error;
    auto& manager = *opened.bus;
    EXPECT_EQ(manager.unit_status(installed.name()).outcome, platform::ServiceUnitStatus::Outcome::not_found);
    ASSERT_EQ(manager.configure(definition), 0);

    auto facts = read_back(installed.name());
    EXPECT_EQ(facts.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(facts.start, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(facts.error_control, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(facts.command, L"\"" + probe.wstring() + L"\" --service");
    EXPECT_EQ(facts.account, L"LocalSystem");
    EXPECT_EQ(facts.display, L"Nimbra Remote Support");
    EXPECT_EQ(facts.description, widen(win_service::service_description));

    // Configured again (it exists now): the new command line and name.
    definition.display_name = "Nimbra Remote Support (neu)";
    definition.program = dir / "other.exe";
    ASSERT_EQ(manager.configure(definition), 0);
    facts = read_back(installed.name());
    EXPECT_EQ(facts.display, L"Nimbra Remote Support (neu)");
    EXPECT_EQ(facts.command, L"\"" + (dir / "other.exe").wstring() + L"\" --service");
    definition.program = probe;
    ASSERT_EQ(manager.configure(definition), 0);

    EXPECT_EQ(manager.unit_status(installed.name()).active_state, "inactive");
    ASSERT_EQ(manager.start_unit(installed.name()), 0);
    EXPECT_TRUE(eventually([&] { return manager.unit_status(installed.name()).active_state == "active"; }));
    EXPECT_EQ(manager.start_unit(installed.name()), 0) << "a running service is no error";
    EXPECT_EQ(platform::query_service_unit(installed.name()).active_state, "active");

    ASSERT_EQ(manager.stop_unit(installed.name()), 0);
    EXPECT_TRUE(eventually([&] { return manager.unit_status(installed.name()).active_state == "inactive"; }));
    ASSERT_EQ(manager.remove(installed.name()), 0);
    EXPECT_TRUE(eventually([&] {
        return manager.unit_status(installed.name()).outcome == platform::ServiceUnitStatus::Outcome::not_found;
    }));
}

// Restarts after 5, 15 and 30 s; the count forgotten after a day; no reboot, no command; on
// a new service and on one configured again.
TEST(WindowsServiceManager, TheFailureActionsReadBackAsSet) {
    TempDir dir;
    InstalledService installed("NimbraTest-" + common::random_hex(4));
    auto manager = configured_probe(probe_in(dir), installed);
    ASSERT_TRUE(manager);
    auto definition = win_service::service_definition(dir / "probe.exe");
    definition.name = installed.name();
    ASSERT_EQ(manager->configure(definition), 0) << "configured again";
    if (test_support::under_wine())
        GTEST_SKIP() << "wine: ChangeServiceConfig2W(SERVICE_CONFIG_FAILURE_ACTIONS) and QueryServiceConfig2W level 2 "
                        "are not implemented";
    const auto facts = read_back(installed.name());
    EXPECT_EQ(facts.reset, 86400u);
    EXPECT_EQ(facts.actions, (std::vector<std::pair<SC_ACTION_TYPE, DWORD>>{
                                 {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 15000}, {SC_ACTION_RESTART, 30000}}));
    EXPECT_FALSE(facts.reboot_message);
    EXPECT_FALSE(facts.command_on_failure);
}

// The service process under the manager: one worker in the console session, replaced when it
// is killed, ended with the service; the endpoint file removed at the stop.
TEST(WindowsServiceProcess, KeepsExactlyOneWorkerInTheConsoleSessionUntilItStops) {
    TempDir dir;
    const auto probe = probe_in(dir);
    InstalledService installed("NimbraTest-" + common::random_hex(4));
    auto manager = configured_probe(probe, installed);
    ASSERT_TRUE(manager);
    ASSERT_EQ(manager->start_unit(installed.name()), 0);

    ASSERT_TRUE(eventually([&] { return live_workers(dir.path()).size() == 1; })) << "no worker started";
    const auto first = live_workers(dir.path()).front();
    EXPECT_NE(first.record.find("session=" + console_session() + "\n"), std::string::npos) << first.record;
    EXPECT_NE(first.record.find("command=\"" + common::path_to_utf8(probe) + "\" --service-worker\n"),
              std::string::npos)
        << first.record;
    EXPECT_NE(first.record.find("desktop=Default\n"), std::string::npos) << first.record;

    kill_process(first.pid);
    ASSERT_TRUE(eventually([&] {
        auto live = live_workers(dir.path());
        return live.size() == 1 && live.front().pid != first.pid;
    })) << "no new worker after the kill";
    const auto second = live_workers(dir.path()).front();
    // It stays the only one over more than one pass of the service's loop.
    std::this_thread::sleep_for(1600ms);
    EXPECT_EQ(live_workers(dir.path()).size(), 1u);

    std::ofstream(dir / "ipc.json") << "{}";
    ASSERT_EQ(manager->stop_unit(installed.name()), 0);
    EXPECT_TRUE(eventually([&] { return manager->unit_status(installed.name()).active_state == "inactive"; }));
    EXPECT_FALSE(process_runs(second.pid)) << "the worker outlived the service";
    EXPECT_FALSE(fs::exists(dir / "ipc.json"));
}

// The operations of the launch modes with the real name: installed from a folder of the
// test's own (the probe standing in for Nimbra-Support), the default policy set, the worker's
// Ctrl+Alt+Del passed on by the policy to the stand-in sas.dll, then stopped and removed.
TEST(WindowsServiceInstall, InstallControlAndCtrlAltDelThroughTheRealManager) {
    TempDir dir;
    const auto probe = probe_in(dir);
    InstalledService installed(std::string(win_service::service_name));
    SasPolicy policy;
    policy.remove();
    win_service::ScopedProgramsFolder programs(dir / "programs");
    auto control = win_service::real_service_control();
    control.own_executable = [probe] { return std::optional(probe); };
    std::vector<config::ClientConfig> saved;
    control.save_config = [&saved](const config::ClientConfig& c) -> common::Result<void> {
        saved.push_back(c);
        return {};
    };
    const auto install_path = dir / "programs" / "Nimbra Support" / "Nimbra-Support.exe";

    auto installed_now = win_service::install_service({}, control);
    ASSERT_TRUE(installed_now) << installed_now.error() << ": " << installed_now.cause();
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_EQ(read_file(install_path), read_file(probe));
    EXPECT_EQ(win_service::service_state(), win_service::ServiceState::running);
    EXPECT_EQ(read_back(installed.name()).command, L"\"" + install_path.wstring() + L"\" --service");
    EXPECT_EQ(policy_in_registry(), 1u) << "an absent policy becomes 1, where Windows reads it";
    EXPECT_EQ(win_service::read_sas_policy(), 1u);

    const auto folder = install_path.parent_path();
    fs::copy_file(fs::path(SAS_STAND_IN), folder / "sas.dll");
    if (test_support::under_wine()) std::ofstream(folder / "as-local-system") << "wine runs services as the user";
    ASSERT_TRUE(eventually([&] { return live_workers(folder).size() == 1; }));
    const auto worker = live_workers(folder).front();
    auto ask = [&] {
        const auto answer = folder / "workers" / (std::to_string(worker.pid) + ".sas");
        fs::remove(answer);
        std::ofstream(folder / "workers" / (std::to_string(worker.pid) + ".ask")) << "";
        EXPECT_TRUE(eventually([&] { return fs::exists(answer); }));
        return read_file(answer);
    };
    const auto calls = folder / "sas-calls.txt";
    EXPECT_EQ(ask(), "ok");
    EXPECT_TRUE(eventually([&] { return read_file(calls) == "SendSAS(0)\n"; })) << read_file(calls);
    policy.set(3);
    EXPECT_EQ(ask(), "ok");
    EXPECT_TRUE(eventually([&] { return read_file(calls) == "SendSAS(0)\nSendSAS(0)\n"; })) << read_file(calls);
    policy.set(2);
    EXPECT_EQ(ask(),
              "Windows-Richtlinie SoftwareSASGeneration=2 erlaubt Diensten kein Strg+Alt+Entf (erforderlich: 1 "
              "oder 3).");
    std::this_thread::sleep_for(1600ms);  // two passes of the service's loop
    EXPECT_EQ(read_file(calls), "SendSAS(0)\nSendSAS(0)\n") << "no call under policy 2";

    ASSERT_TRUE(win_service::stop_service(control));
    EXPECT_EQ(win_service::service_state(), win_service::ServiceState::stopped);
    EXPECT_FALSE(process_runs(worker.pid));
    ASSERT_TRUE(win_service::uninstall_service(control));
    EXPECT_TRUE(eventually([] { return win_service::service_state() == win_service::ServiceState::not_installed; }));
    EXPECT_TRUE(live_workers(folder).empty());
}

// The service's own call: sas.dll from the system folder, SendSAS resolved and called.
TEST(WindowsSecureAttention, SendSasComesFromTheSystemsLibrary) {
    // The stand-in records what the call passes: FALSE, as a service.
    TempDir dir;
    fs::copy_file(fs::path(SAS_STAND_IN), dir / "sas.dll");
    HMODULE stand_in = ::LoadLibraryW((dir / "sas.dll").c_str());
    ASSERT_NE(stand_in, nullptr);
    EXPECT_TRUE(platform::win::call_send_sas(stand_in));
    ::FreeLibrary(stand_in);
    EXPECT_EQ(read_file(dir / "sas-calls.txt"), "SendSAS(0)\n");

    if (test_support::under_wine())
        GTEST_SKIP() << "wine: sas.dll's SendSAS is an unimplemented stub (a call ends the process)";
    EXPECT_TRUE(platform::raise_secure_attention(console_session()));
}

}  // namespace
