// What the Windows service road tests share: the service's processes as the manager and the
// process list show them, the built program run as the test runs it, and the clean-up of an
// install whatever the test did. The service is NimbraSupport, so these tests take turns with
// every other test of the machine's services.
#pragma once

#include "common/path_text.h"
#include "service_ipc/client.h"
#include "service_ipc/messages.h"
#include "support/env.h"
#include "support/os.h"
#include "support/process.h"
#include "support/sync.h"
#include "support/temp_dir.h"
#include "win_service/service_env.h"
#include "win_service/service_state.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::service_road {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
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
inline std::vector<Running> processes_named(const std::wstring& image) {
    std::vector<Running> found;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
        if (_wcsicmp(entry.szExeFile, image.c_str()) == 0)
            found.push_back({entry.th32ProcessID, entry.th32ParentProcessID});
    ::CloseHandle(snapshot);
    return found;
}

inline DWORD service_pid() {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? ::OpenServiceW(manager, L"NimbraSupport", SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    const bool read = service && ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                                        reinterpret_cast<BYTE*>(&status), sizeof status, &needed);
    if (service) ::CloseServiceHandle(service);
    if (manager) ::CloseServiceHandle(manager);
    return read && status.dwCurrentState == SERVICE_RUNNING ? status.dwProcessId : 0;
}

// The workers: Nimbra-Support.exe started by the running service.
inline std::vector<DWORD> workers() {
    std::vector<DWORD> out;
    const DWORD service = service_pid();
    for (const auto& p : processes_named(L"Nimbra-Support.exe"))
        if (service != 0 && p.parent == service) out.push_back(p.pid);
    return out;
}

inline void kill_process(DWORD pid) {
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(process, nullptr) << pid;
    ::TerminateProcess(process, 9);
    ::WaitForSingleObject(process, 10000);
    ::CloseHandle(process);
}

// `program` with `args`, started as the test starts it: with the ProgramFiles the test gives it.
inline test_support::Process::Spec program(const std::string& path, std::vector<std::string> args,
                                           const fs::path& program_files) {
    return {path, std::move(args), {{"ProgramFiles", common::path_to_utf8(program_files)}}};
}

// Removes what an install leaves, whatever the test did: the service (stopped first, by
// `uninstaller`) and the service's data folder in the machine's ProgramData (where the
// service, started by the manager with the machine's environment, looks for it). A cleanup
// that cannot run the program says so and leaves the rest to the next test's.
struct CleanUp {
    std::string uninstaller;
    fs::path program_files;
    fs::path program_folder;
    ~CleanUp() {
        try {
            test_support::Process stop(program(uninstaller, {"--uninstall-service"}, program_files));
            stop.wait_exit(60s);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the cleanup's uninstall: " << e.what();
        }
        std::error_code ec;
        fs::remove_all(win_service::service_data_dir(), ec);
        // The programs of a service just stopped may hold their files for a moment.
        eventually(
            [&] {
                fs::remove_all(program_folder, ec);
                return !fs::exists(program_folder);
            },
            10s);
    }
};

// Where the installer puts the program: below the machine's programs folder (the known
// folder, whatever the ProgramFiles it was started with says).
inline fs::path install_folder(const fs::path&) { return win_service::programs_folder(); }

// A test with a program that installs itself as the service below a temporary folder, and
// the service's IPC as the window reaches it.
class ServiceRoadFixture : public testing::Test {
protected:
    explicit ServiceRoadFixture(std::string installer) : installer_(std::move(installer)) {}

    // Runs `program` (the installer when empty) with `args`; its exit code.
    int run(std::vector<std::string> args, std::string path = {}) {
        test_support::Process p(
            service_road::program(path.empty() ? installer_ : path, std::move(args), dir_.path() / "programs"));
        auto code = p.wait_exit(120s);
        last_output_ = p.stdout_text() + p.stderr_text();
        return code.value_or(-1);
    }
    // Each call on a context of its own, run on the test's thread until the call is done.
    common::Result<service_ipc::IpcReply> ipc(service_ipc::IpcCommand command) {
        return test_support::run_sync(service_ipc::ipc_call(win_service::ipc_endpoint_path(), std::move(command)));
    }
    // The worker's state through the IPC, as the window reads it; none while it cannot answer.
    std::optional<std::string> state_text() {
        auto reply = ipc(service_ipc::cmd::GetState{});
        if (!reply) return std::nullopt;
        std::string text;
        service_ipc::write_ipc_reply(*reply, text);
        return text;
    }
    bool connected() {
        auto text = state_text();
        return text && text->find("\"phase\":\"connected\"") != std::string::npos;
    }

    std::string installer_;
    test_support::TempDir dir_;
    fs::path installed_ = install_folder(dir_.path() / "programs") / "Nimbra Support" / "Nimbra-Support.exe";
    CleanUp clean_up_{installer_, dir_.path() / "programs", installed_.parent_path()};
    std::string last_output_;
};

}  // namespace nimbra::service_road
