// The service's own update on Windows, under the real service control manager (wine's,
// here): 0.5.2 installed as the service on our relay, which serves 0.6.0 packed and signed
// as a release is (nimbra-update-sign, the build's test key, "windows-x64"). The window's
// "install now" (trigger_update over the IPC) makes the worker download, verify and swap in
// 0.6.0 and restart the service through the manager; the new worker registers as 0.6.0,
// the worker's download folder is gone and the start after the swap removes the old
// executable. A package the build must not take
// changes nothing; a worker ended (TerminateProcess) at any step of its swap leaves a
// service that runs one version, and the start after it leaves no ".old" or ".new" behind.
#include "service_road.h"
#include "update_road.h"
#include "support/build_file.h"
#include "support/relay_process.h"
#include "win_service/service_state.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace nimbra {
namespace {

using namespace service_road;
using namespace update_road;

class WindowsServiceUpdateRoad : public ServiceRoadFixture {
protected:
    WindowsServiceUpdateRoad() : ServiceRoadFixture(NIMBRA_SUPPORT_052) {
        fs::create_directories(serve_);
        relay_.emplace(NIMBRA_RELAY, 0, std::vector<std::string>{"--update-dir", common::path_to_utf8(serve_)});
    }
    // The workers download into their temporary folder, named after the process; a later
    // start would remove what stays there once it is old. Once the service is gone, the
    // test removes them itself.
    ~WindowsServiceUpdateRoad() override {
        run({"--uninstall-service"});
        for (const DWORD pid : seen_workers_)
            for (const auto& root : temp_roots()) {
                std::error_code ec;
                fs::remove_all(root / ("nimbra-update-0.6.0-" + std::to_string(pid)), ec);
            }
    }

    static std::vector<fs::path> temp_roots() {
        std::vector<fs::path> roots{fs::temp_directory_path()};
        wchar_t windows[MAX_PATH];
        if (const UINT n = ::GetWindowsDirectoryW(windows, MAX_PATH); n > 0 && n < MAX_PATH)
            roots.push_back(fs::path(windows) / "Temp");
        return roots;
    }

    // 0.6.0 with the real pylk, signed with `key` for `platform`.
    void offer(const fs::path& key = NIMBRA_UPDATE_TEST_KEY, const std::string& platform = "windows-x64") {
        const fs::path zip = dir_.path() / "nimbra-support-0.6.0.zip";
        if (!fs::exists(zip)) pack(zip, NIMBRA_SUPPORT_060, PYLK_EXE);
        publish(NIMBRA_UPDATE_SIGN, zip, serve_, key, platform);
    }

    std::vector<std::string> registered() { return registered_versions(relay_->process().stdout_text()); }

    // 0.5.2 installed as the service; its worker registered and answers the IPC.
    void install_old() {
        ASSERT_EQ(run({"--install-service", "--relay", relay_->tunnel_url()}), 0) << last_output_;
        ASSERT_EQ(version_of(installed_), "0.5.2");
        ASSERT_TRUE(eventually([&] { return registered().size() == 1; })) << relay_->process().stdout_text();
        EXPECT_EQ(registered().front(), "0.5.2");
        ASSERT_TRUE(eventually([&] { return workers().size() == 1 && connected(); })) << state_text().value_or("");
        note_workers();
    }

    void note_workers() {
        for (const DWORD pid : workers()) seen_workers_.push_back(pid);
    }

    void trigger_update() {
        auto reply = ipc(service_ipc::cmd::TriggerUpdate{});
        ASSERT_TRUE(reply) << reply.error();
        ASSERT_TRUE(std::holds_alternative<service_ipc::reply::State>(*reply));
    }

    // The worker's log entries (newest first), as the window reads them.
    std::vector<controller::LogEntry> worker_logs() {
        auto reply = ipc(service_ipc::cmd::GetLogs{});
        if (!reply) return {};
        if (auto* logs = std::get_if<service_ipc::reply::Logs>(&*reply)) return logs->entries;
        return {};
    }

    // Which of the two builds `path` holds: "0.5.2", "0.6.0", "absent" or "other".
    static std::string version_of(const fs::path& path) {
        if (!fs::exists(path)) return "absent";
        const std::string bytes = file_bytes(path);
        if (bytes == file_bytes(NIMBRA_SUPPORT_052)) return "0.5.2";
        if (bytes == file_bytes(NIMBRA_SUPPORT_060)) return "0.6.0";
        return "other";
    }

    fs::path folder() const { return installed_.parent_path(); }

    fs::path serve_ = dir_.path() / "serve";
    std::optional<test_support::RelayProcess> relay_;
    std::vector<DWORD> seen_workers_;
};

TEST_F(WindowsServiceUpdateRoad, TheWorkerSwapsIn060AndTheServiceComesBackWithOneWorker) {
    offer();
    install_old();
    const DWORD old_service = service_pid();
    const DWORD old_worker = workers().front();
    const auto old_connection = register_connection(relay_->process().stdout_text(), 1);
    ASSERT_TRUE(old_connection);
    const auto started = std::chrono::steady_clock::now();
    trigger_update();

    // The supporter's gap: the old worker's tunnel ends at the relay until the new worker
    // registers, as the relay's lines come.
    std::optional<std::chrono::steady_clock::time_point> ended, back;
    ASSERT_TRUE(eventually(
        [&] {
            const std::string out = relay_->process().stdout_text();
            if (!ended && out.find(*old_connection + ": tunnel_ended ") != std::string::npos)
                ended = std::chrono::steady_clock::now();
            if (ended && registered_versions(out).size() >= 2) back = std::chrono::steady_clock::now();
            return back.has_value();
        },
        120s))
        << relay_->process().stdout_text();
    const auto took = *back - started;
    EXPECT_EQ(registered(), (std::vector<std::string>{"0.5.2", "0.6.0"}));
    EXPECT_EQ(version_of(installed_), "0.6.0");
    EXPECT_EQ(win_service::service_state(), win_service::ServiceState::running);
    EXPECT_TRUE(eventually([&] { return service_pid() != 0 && service_pid() != old_service; }));
    ASSERT_TRUE(eventually([&] { return workers().size() == 1 && connected(); })) << state_text().value_or("");
    note_workers();
    // The new service's start removed the old executable once the old processes had ended.
    EXPECT_TRUE(eventually([&] { return names_in(folder()) == std::set<std::string>{"Nimbra-Support.exe"}; }, 30s))
        << ::testing::PrintToString(names_in(folder()));
    // Nor does the worker's download folder stay behind.
    for (const auto& root : temp_roots())
        EXPECT_FALSE(fs::exists(root / ("nimbra-update-0.6.0-" + std::to_string(old_worker)))) << root.string();
    // One update: the new worker does not update again.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(registered().size(), 2u);
    EXPECT_EQ(workers().size(), 1u);
    std::cout << "service update under wine: trigger to the new worker's register "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms; update gap (tunnel_ended to the new register) "
              << std::chrono::duration_cast<std::chrono::milliseconds>(*back - *ended).count() << " ms\n";
}

// What the build must not take: a manifest signed with another key, or one that offers
// 0.6.0 for another platform only. The worker says so in its log and nothing changes: the
// same worker keeps its session, the installed program stays, nothing is downloaded.
TEST_F(WindowsServiceUpdateRoad, APackageSignedWithAnotherKeyOrForAnotherPlatformChangesNothing) {
    install_old();
    const DWORD service = service_pid();
    const DWORD worker = workers().front();
    const fs::path foreign_key = dir_.path() / "foreign-key.pem";
    write_foreign_key(foreign_key);
    struct Case {
        const char* what;
        fs::path key;
        std::string platform;
        controller::LogLevel level;
        std::string summary;
        std::optional<std::string> detail;
    };
    const std::vector<Case> cases{
        {"another key", foreign_key, "windows-x64", controller::LogLevel::warn,
         "Dienst-Update-Pr\u00fcfung fehlgeschlagen", "Update-Signaturpr\u00fcfung fehlgeschlagen (Ed25519)"},
        {"another platform", NIMBRA_UPDATE_TEST_KEY, "linux-x64", controller::LogLevel::info,
         "Dienst ist bereits aktuell", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        offer(c.key, c.platform);
        // A worker busy with the case before may miss the call's short limits on a loaded
        // machine: it is asked again until it answers.
        std::string clear_error;
        ASSERT_TRUE(eventually([&] {
            auto cleared = ipc(service_ipc::cmd::ClearLogs{});
            if (!cleared) clear_error = cleared.error();
            return bool(cleared);
        })) << clear_error;
        trigger_update();
        std::vector<controller::LogEntry> entries;
        ASSERT_TRUE(eventually([&] {
            entries = worker_logs();
            return !entries.empty();
        })) << "no log entry";
        ASSERT_EQ(entries.size(), 1u) << entries.front().summary;
        EXPECT_EQ(entries[0].level, c.level);
        EXPECT_EQ(entries[0].summary, c.summary);
        EXPECT_EQ(entries[0].detail, c.detail);

        EXPECT_EQ(version_of(installed_), "0.5.2");
        EXPECT_EQ(names_in(folder()), std::set<std::string>{"Nimbra-Support.exe"});
        EXPECT_EQ(service_pid(), service);
        EXPECT_EQ(workers(), std::vector<DWORD>{worker});
        // One call may miss its limits on a loaded machine; that the session stayed shows in
        // the relay's one register below.
        EXPECT_TRUE(eventually([&] { return connected(); }, 10s)) << state_text().value_or("no answer");
        EXPECT_EQ(registered(), std::vector<std::string>{"0.5.2"});
        for (const auto& root : temp_roots())
            EXPECT_FALSE(fs::exists(root / ("nimbra-update-0.6.0-" + std::to_string(worker)))) << root.string();
    }
}

// The worker ended (TerminateProcess, as from outside) at a step of its swap. The service
// starts a worker again, which runs the program the installation holds; the start after
// that (a restart of the service) runs that same version with one worker and removes what
// the swap left.
class WindowsServiceUpdateKilled : public WindowsServiceUpdateRoad,
                                   public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(WindowsServiceUpdateKilled, LeavesAServiceOfOneVersionAndTheNextStartCleansUp) {
    offer();
    install_old();
    const DWORD worker = workers().front();
    HANDLE watch = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, worker);
    ASSERT_NE(watch, nullptr);
    std::string rules;
    for (const auto& rule : GetParam()) rules += rule + "\n";
    put_file(folder() / "swap-faults.txt", rules);
    // The worker's answer may not come: on a busy machine its update can reach the step, and
    // end it, before the answer is on its way. That it took the request shows in its end.
    const auto answer = ipc(service_ipc::cmd::TriggerUpdate{});
    // The worker ends itself at the step, as TerminateProcess from outside would end it.
    const bool ended = ::WaitForSingleObject(watch, 60000) == WAIT_OBJECT_0;
    DWORD code = 0;
    ::GetExitCodeProcess(watch, &code);
    ::CloseHandle(watch);
    fs::remove(folder() / "swap-faults.txt");
    ASSERT_TRUE(ended) << "the worker was not ended; its answer to the update request: "
                       << (answer ? "taken" : answer.error());
    if (answer) {
        EXPECT_TRUE(std::holds_alternative<service_ipc::reply::State>(*answer));
    }
    EXPECT_EQ(code, 137u);
    const std::string after_kill = version_of(installed_);
    EXPECT_TRUE(after_kill == "0.5.2" || after_kill == "0.6.0" || after_kill == "absent") << after_kill;

    // The service brings a worker back, of the version the installation holds.
    ASSERT_TRUE(eventually([&] { return workers().size() == 1 && workers().front() != worker && connected(); }))
        << ::testing::PrintToString(names_in(folder())) << " " << state_text().value_or("no answer");
    note_workers();
    const std::string now = version_of(installed_);
    ASSERT_TRUE(now == "0.5.2" || now == "0.6.0") << now;
    ASSERT_TRUE(eventually([&] { return registered().size() == 2; })) << relay_->process().stdout_text();
    EXPECT_EQ(registered().back(), now);

    // The next start: the service, its worker and the installed program of one version, and
    // nothing of the swap left.
    ASSERT_EQ(run({"--restart-service"}), 0) << last_output_;
    ASSERT_TRUE(eventually([&] { return workers().size() == 1 && connected(); })) << state_text().value_or("");
    note_workers();
    ASSERT_TRUE(eventually([&] { return registered().size() == 3; })) << relay_->process().stdout_text();
    EXPECT_EQ(registered().back(), now);
    EXPECT_EQ(version_of(installed_), now);
    EXPECT_TRUE(eventually([&] { return names_in(folder()) == std::set<std::string>{"Nimbra-Support.exe"}; }, 30s))
        << ::testing::PrintToString(names_in(folder()));
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, WindowsServiceUpdateKilled,
                         ::testing::Values(std::vector<std::string>{"kill-bytes:Nimbra-Support.exe.new:1"},
                                           std::vector<std::string>{"kill-after:stage:Nimbra-Support.exe.new"},
                                           std::vector<std::string>{"kill-after:aside:Nimbra-Support.exe.old"},
                                           std::vector<std::string>{"kill-after:rename:Nimbra-Support.exe.new"},
                                           std::vector<std::string>{"kill-after:sync"},
                                           // In the rollback of a swap that failed: after the old program went back.
                                           std::vector<std::string>{"fail:rename:Nimbra-Support.exe.new:access-denied",
                                                                    "kill-after:rename:Nimbra-Support.exe.old"}),
                         rules_name);

}  // namespace
}  // namespace nimbra
