// The whole road of the service on Windows, under the real service control manager (wine's,
// here): the built Nimbra-Support.exe installs itself on our relay, the manager runs it with
// --service, its worker is the real --service-worker in the console session with the
// server it carries, and the window's IPC reaches it. The service is NimbraSupport, so these
// tests take turns with every other test of the machine's services.
#include "common/path_text.h"
#include "common/win/text.h"
#include "service_ipc/client.h"
#include "service_ipc/messages.h"
#include "support/build_file.h"
#include "support/env.h"
#include "support/os.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/run_on.h"
#include "support/temp_dir.h"
#include "win_service/service_env.h"
#include "win_service/service_state.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::Process;
using test_support::TempDir;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// The processes of `image` ("Nimbra-Support.exe") with their parents.
struct Running {
    DWORD pid = 0, parent = 0;
};
std::vector<Running> processes_named(const std::wstring& image) {
    std::vector<Running> found;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
        if (_wcsicmp(entry.szExeFile, image.c_str()) == 0) found.push_back({entry.th32ProcessID, entry.th32ParentProcessID});
    ::CloseHandle(snapshot);
    return found;
}

DWORD service_pid() {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? ::OpenServiceW(manager, L"NimbraSupport", SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    const bool read = service && ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                                        sizeof status, &needed);
    if (service) ::CloseServiceHandle(service);
    if (manager) ::CloseServiceHandle(manager);
    return read && status.dwCurrentState == SERVICE_RUNNING ? status.dwProcessId : 0;
}

// The workers: Nimbra-Support.exe started by the running service.
std::vector<DWORD> workers() {
    std::vector<DWORD> out;
    const DWORD service = service_pid();
    for (const auto& p : processes_named(L"Nimbra-Support.exe"))
        if (service != 0 && p.parent == service) out.push_back(p.pid);
    return out;
}

void kill_process(DWORD pid) {
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(process, nullptr) << pid;
    ::TerminateProcess(process, 9);
    ::WaitForSingleObject(process, 10000);
    ::CloseHandle(process);
}

// The built program with `args`, started as the test starts it: with the ProgramFiles the
// test gives it.
Process::Spec program(std::vector<std::string> args, const fs::path& program_files) {
    return {NIMBRA_SUPPORT, std::move(args), {{"ProgramFiles", common::path_to_utf8(program_files)}}};
}

// Removes what an install leaves, whatever the test did: the service (stopped first) and
// the service's data folder in the machine's ProgramData (where the service, started by the
// manager with the machine's environment, looks for it). A cleanup that cannot run the
// program says so and leaves the rest to the next test's.
struct CleanUp {
    fs::path program_files;
    fs::path program_folder;
    ~CleanUp() {
        try {
            Process stop(program({"--uninstall-service"}, program_files));
            stop.wait_exit(60s);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the cleanup's uninstall: " << e.what();
        }
        std::error_code ec;
        fs::remove_all(win_service::service_data_dir(), ec);
        fs::remove_all(program_folder, ec);
    }
};

// Where the installer puts the program: below the ProgramFiles the test gives it; under wine,
// which sets ProgramFiles from its registry in every 64-bit process it starts, below that.
fs::path install_folder(const fs::path& given) {
    if (test_support::under_wine())
        if (auto wine_set = test_support::get_env("ProgramFiles")) return common::path_from_utf8(*wine_set);
    return given;
}

class WindowsServiceRoad : public testing::Test {
protected:
    // Runs the built program with `args`; its exit code.
    int run(std::vector<std::string> args) {
        Process p(program(std::move(args), dir_ / "programs"));
        auto code = p.wait_exit(120s);
        last_output_ = p.stdout_text() + p.stderr_text();
        return code.value_or(-1);
    }
    common::Result<service_ipc::IpcReply> ipc(service_ipc::IpcCommand command) {
        return test_support::run_on(io_, service_ipc::ipc_call(win_service::ipc_endpoint_path(), std::move(command)));
    }
    // The worker's state through the IPC, as the window reads it; none while it cannot answer.
    std::optional<std::string> state_text() {
        auto reply = ipc(service_ipc::cmd::GetState{});
        if (!reply) return std::nullopt;
        std::string text;
        service_ipc::write_ipc_reply(*reply, text);
        return text;
    }

    TempDir dir_;
    fs::path installed_ = install_folder(dir_ / "programs") / "Nimbra Support" / "Nimbra-Support.exe";
    CleanUp clean_up_{dir_ / "programs", installed_.parent_path()};
    std::string last_output_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    std::jthread runner_{[this] { io_.run(); }};
    struct Stop {
        boost::asio::io_context& io;
        ~Stop() { io.stop(); }
    } stop_{io_};
};

TEST_F(WindowsServiceRoad, InstalledOnOurRelayItsWorkerRegistersAnswersTheIpcAndIsReplacedAfterAKill) {
    test_support::RelayProcess relay(NIMBRA_RELAY, 0, {"--ignore-consent"});
    ASSERT_EQ(run({"--install-service", "--relay", relay.tunnel_url()}), 0) << last_output_;
    EXPECT_TRUE(fs::exists(installed_));
    EXPECT_EQ(win_service::service_state(), win_service::ServiceState::running);

    ASSERT_TRUE(eventually([] { return workers().size() == 1; })) << "no worker";
    const DWORD first = workers().front();
    ASSERT_TRUE(eventually([&] {
        auto text = state_text();
        return text && text->find("\"phase\":\"connected\"") != std::string::npos;
    })) << state_text().value_or("no answer");
    EXPECT_TRUE(relay.logged("register")) << relay.process().stdout_text();
    // The worker runs on the user's desktop, started by the service: its display is the
    // screen's, not an empty one.
    const std::string screen = fmt::format("\"width\":{},\"height\":{}", ::GetSystemMetrics(SM_CXSCREEN),
                                           ::GetSystemMetrics(SM_CYSCREEN));
    EXPECT_NE(state_text().value_or("").find(screen), std::string::npos) << screen << " in " << state_text().value_or("");

    kill_process(first);
    ASSERT_TRUE(eventually([&] {
        auto now = workers();
        return now.size() == 1 && now.front() != first;
    })) << "no new worker after the kill";
    EXPECT_TRUE(eventually([&] {
        auto text = state_text();
        return text && text->find("\"phase\":\"connected\"") != std::string::npos;
    })) << "the new worker's IPC";

    ASSERT_EQ(run({"--stop-service"}), 0) << last_output_;
    EXPECT_EQ(win_service::service_state(), win_service::ServiceState::stopped);
    EXPECT_TRUE(eventually([] { return processes_named(L"Nimbra-Support.exe").empty(); }, 10s));
    EXPECT_TRUE(eventually([] { return processes_named(L"pylk.exe").empty(); }, 10s));
    EXPECT_FALSE(fs::exists(win_service::ipc_endpoint_path()));
    ASSERT_EQ(run({"--uninstall-service"}), 0) << last_output_;
    EXPECT_TRUE(eventually([] { return win_service::service_state() == win_service::ServiceState::not_installed; }));
}

// A crash of the service process itself: the manager's restart action brings it back, with
// exactly one worker (the old one died with the service's job).
TEST_F(WindowsServiceRoad, AfterTheServiceIsKilledTheManagerRestartsItWithOneWorker) {
    test_support::RelayProcess relay(NIMBRA_RELAY, 0, {"--ignore-consent"});
    ASSERT_EQ(run({"--install-service", "--relay", relay.tunnel_url()}), 0) << last_output_;
    ASSERT_TRUE(eventually([] { return workers().size() == 1; })) << "no worker";
    const DWORD old_service = service_pid();
    const DWORD old_worker = workers().front();
    kill_process(old_service);
    EXPECT_TRUE(eventually([&] {
        for (const auto& p : processes_named(L"Nimbra-Support.exe"))
            if (p.pid == old_worker) return false;
        return true;
    }, 10s)) << "the worker outlived its service";
    if (test_support::under_wine())
        GTEST_SKIP() << "wine: the service manager does not run failure actions (ChangeServiceConfig2W level 2)";
    ASSERT_TRUE(eventually([&] { return service_pid() != 0 && service_pid() != old_service; }, 30s));
    EXPECT_TRUE(eventually([] { return workers().size() == 1; }));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(workers().size(), 1u);
}

}  // namespace
}  // namespace nimbra
