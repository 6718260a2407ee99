// The window application's own update on Windows, under wine: 0.5.2 installed in a
// temporary program folder with the pylk.exe of its day beside it, its page in the tests'
// stand-in runtime, our relay serving 0.6.0 packed and signed as a release is. The relay's
// trigger_update (the supporter's "update") makes it download, verify, swap both programs
// and start 0.6.0, which registers; the next start removes the ".old" files. The supporter's
// gap (the old tunnel's end to the new register, as bench/update_gap.mjs measures it on
// Linux) is printed. The window ended (TerminateProcess) at each step of its swap leaves
// each program whole, and an installation that starts with its two programs of one version.
#include "update_road.h"
#include "common/path_text.h"
#include "support/build_file.h"
#include "support/os.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nimbra {
namespace {

using namespace std::chrono_literals;
using namespace update_road;
using test_support::Process;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// The processes whose program is `program` (compared without regard to case).
std::vector<DWORD> processes_of(const fs::path& program) {
    std::vector<DWORD> found;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process) continue;
        wchar_t image[MAX_PATH * 2];
        DWORD size = MAX_PATH * 2;
        if (::QueryFullProcessImageNameW(process, 0, image, &size) && _wcsicmp(image, program.c_str()) == 0)
            found.push_back(entry.th32ProcessID);
        ::CloseHandle(process);
    }
    ::CloseHandle(snapshot);
    return found;
}

void end_processes_of(const fs::path& program) {
    for (const DWORD pid : processes_of(program)) {
        HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        if (!process) continue;
        ::TerminateProcess(process, 9);
        ::WaitForSingleObject(process, 10000);
        ::CloseHandle(process);
    }
}

class WindowUpdateRoad : public testing::Test {
protected:
    WindowUpdateRoad() {
        fs::create_directories(serve_);
        relay_.emplace(NIMBRA_RELAY, 0, std::vector<std::string>{"--update-dir", common::path_to_utf8(serve_)});
        const fs::path zip = dir_.path() / "nimbra-support-0.6.0.zip";
        pack(zip, NIMBRA_SUPPORT_060, PYLK_EXE);
        publish(NIMBRA_UPDATE_SIGN, zip, serve_, NIMBRA_UPDATE_TEST_KEY);
        // 0.5.2 with the server of its day; no update at start (the relay's request updates).
        put_file(program_, file_bytes(NIMBRA_SUPPORT_052));
        put_file(folder() / "pylk.exe", file_bytes(OLD_PYLK_EXE));
        put_file(dir_.path() / "roaming" / "nimbra-support" / "config.json", R"({"auto_update":false})");
    }
    ~WindowUpdateRoad() override {
        window_.reset();
        end_processes_of(program_);
        // An update leaves its folder in the temporary folder for a later start to remove.
        for (const DWORD pid : windows_) {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("nimbra-update-0.6.0-" + std::to_string(pid)), ec);
        }
    }

    fs::path folder() const { return program_.parent_path(); }

    // The installed program started as a user starts it; false when it cannot be started.
    bool start() {
        auto path = [&](const char* name) { return common::path_to_utf8(dir_.path() / name); };
        // The build's paths name no drive: the window takes a folder without one as relative
        // to its own, which here is on another drive than the build.
        const std::string runtime = common::path_to_utf8(fs::absolute(common::path_from_utf8(STAND_IN_RUNTIME)));
        try {
            window_ = std::make_unique<Process>(Process::Spec{common::path_to_utf8(program_),
                                                              {"--auto-accept"},
                                                              {{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", runtime},
                                                               {"WEBVIEW2_USER_DATA_FOLDER", path("webview")},
                                                               {"NIMBRA_STAND_IN_PORT", std::nullopt},
                                                               {"PYLK_SUPPORT_RELAY", relay_->tunnel_url()},
                                                               {"APPDATA", path("roaming")},
                                                               {"LOCALAPPDATA", path("local")}},
                                                              /*own_console_group=*/true,
                                                              // as a user starts it: not elevated, so
                                                              // that it takes the test's runtime
                                                              /*limited_token=*/true},
                                                false);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "starting the window: " << e.what();
            return false;
        }
        windows_.push_back(static_cast<DWORD>(window_->pid()));
        HANDLE watch = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, windows_.back());
        const DWORD open_error = ::GetLastError();
        watch_.reset(watch, &::CloseHandle);
        if (!watch) ADD_FAILURE() << "the window started, but cannot be watched: error " << open_error;
        return watch != nullptr;
    }

    // The window's exit code once it ended. Process::wait_exit would also wait for the end of
    // its output, which the new version it started holds on to (it inherits the handles).
    std::optional<int> window_exit(std::chrono::milliseconds limit) {
        if (!watch_ || ::WaitForSingleObject(watch_.get(), DWORD(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        if (!::GetExitCodeProcess(watch_.get(), &code)) return std::nullopt;
        return static_cast<int>(code);
    }

    std::vector<std::string> registered() { return registered_versions(relay_->process().stdout_text()); }

    // The session code and relay connection of the n-th register (from 1), once it came.
    struct Registration {
        std::string code;
        std::string connection;
    };
    std::optional<Registration> registration(std::size_t n, std::chrono::milliseconds limit = 90s) {
        std::optional<Registration> found;
        eventually(
            [&] {
                const std::string err = relay_->process().stderr_text(), out = relay_->process().stdout_text();
                std::vector<std::string> codes, connections;
                static constexpr std::string_view code_marker = "registered: session code ";
                for (auto at = err.find(code_marker); at != std::string::npos; at = err.find(code_marker, at + 1)) {
                    const auto start = at + code_marker.size();
                    codes.push_back(err.substr(start, err.find_first_of(",\n", start) - start));
                }
                for (auto at = out.find(": register "); at != std::string::npos; at = out.find(": register ", at + 1)) {
                    const auto line = out.rfind('\n', at);
                    const auto start = line == std::string::npos ? 0 : line + 1;
                    connections.push_back(out.substr(start, at - start));  // "connection N"
                }
                if (codes.size() < n || connections.size() < n) return false;
                found = Registration{codes[n - 1], connections[n - 1]};
                return true;
            },
            limit);
        return found;
    }

    // Which build `path` holds: "0.5.2", "0.6.0", "old pylk", "new pylk", "absent" or "other".
    static std::string variant_of(const fs::path& path) {
        if (!fs::exists(path)) return "absent";
        const std::string bytes = file_bytes(path);
        if (bytes == file_bytes(NIMBRA_SUPPORT_052)) return "0.5.2";
        if (bytes == file_bytes(NIMBRA_SUPPORT_060)) return "0.6.0";
        if (bytes == file_bytes(OLD_PYLK_EXE)) return "old pylk";
        if (bytes == file_bytes(PYLK_EXE)) return "new pylk";
        return "other";
    }
    // The version of the installed pair, when both are of one.
    std::string installed_version() {
        const std::string program = variant_of(program_), server = variant_of(folder() / "pylk.exe");
        if (program == "0.5.2" && server == "old pylk") return "0.5.2";
        if (program == "0.6.0" && server == "new pylk") return "0.6.0";
        return program + " beside " + server;
    }

    // What the relay and the last window started said, for a failure's message.
    std::string said() {
        return "relay:\n" + relay_->process().stderr_text() + "window:\n" +
               (window_ ? window_->stdout_text() + window_->stderr_text() : "");
    }

    // The relay asks the PC of the n-th register to update.
    void trigger_update(std::size_t n) {
        auto registered_as = registration(n);
        ASSERT_TRUE(registered_as) << said();
        std::string answer;
        ASSERT_TRUE(relay_->command("session " + registered_as->code + R"( {"type":"trigger_update"})", &answer))
            << answer;
    }

    test_support::TempDir dir_;
    fs::path serve_ = dir_.path() / "serve";
    fs::path program_ = dir_.path() / "Nimbra Support" / "Nimbra-Support.exe";
    std::optional<test_support::RelayProcess> relay_;
    std::unique_ptr<Process> window_;
    std::shared_ptr<void> watch_;  // the window's process, to wait on
    std::vector<DWORD> windows_;
};

TEST_F(WindowUpdateRoad, TheRelaysRequestSwapsBothProgramsAndStarts060) {
    ASSERT_TRUE(start());
    auto first = registration(1);
    ASSERT_TRUE(first) << said();
    trigger_update(1);

    // The supporter's gap: the old tunnel's end to the new register, as the relay's lines come.
    std::optional<std::chrono::steady_clock::time_point> ended, back;
    ASSERT_TRUE(eventually(
        [&] {
            const std::string out = relay_->process().stdout_text();
            if (!ended && out.find(first->connection + ": tunnel_ended ") != std::string::npos)
                ended = std::chrono::steady_clock::now();
            if (ended && registered().size() >= 2) back = std::chrono::steady_clock::now();
            return back.has_value();
        },
        120s))
        << relay_->process().stdout_text();
    const auto old_ended = window_exit(30s);
    ASSERT_TRUE(old_ended) << "0.5.2 did not end";
    EXPECT_EQ(*old_ended, 0);
    EXPECT_EQ(registered(), (std::vector<std::string>{"0.5.2", "0.6.0"}));
    EXPECT_EQ(installed_version(), "0.6.0");
    // The new version runs from the installation, started by the old one.
    const auto running = processes_of(program_);
    ASSERT_EQ(running.size(), 1u);
    windows_.push_back(running.front());
    std::cout << "update gap under wine (tunnel_ended to the new register): "
              << std::chrono::duration_cast<std::chrono::milliseconds>(*back - *ended).count() << " ms\n";

    // The next start removes the old programs, once no process runs them.
    end_processes_of(program_);
    ASSERT_TRUE(start());
    ASSERT_TRUE(registration(3));
    EXPECT_EQ(registered().back(), "0.6.0");
    EXPECT_TRUE(eventually(
        [&] {
            return names_in(folder()) == std::set<std::string>{"Nimbra-Support.exe", "pylk.exe"};
        },
        30s))
        << ::testing::PrintToString(names_in(folder()));
}

// The window ended at a step of its swap (it ends itself there, as TerminateProcess from
// outside would). Each program left is whole; an installation whose program is there starts,
// registers with the version it holds (a new version already started included), and that
// start leaves the two programs of one
// version and nothing of the swap.
class WindowUpdateKilled : public WindowUpdateRoad, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(WindowUpdateKilled, LeavesWholeProgramsAndAnInstallationThatStartsWithOneVersion) {
    std::string rules;
    for (const auto& rule : GetParam()) rules += rule + "\n";
    put_file(folder() / "swap-faults.txt", rules);
    ASSERT_TRUE(start());
    trigger_update(1);
    const auto ended = window_exit(120s);
    ASSERT_TRUE(ended) << "the window was not ended";
    EXPECT_EQ(*ended, 137);
    fs::remove(folder() / "swap-faults.txt");

    for (const char* name : {"Nimbra-Support.exe", "pylk.exe"}) {
        const std::string variant = variant_of(folder() / name);
        EXPECT_NE(variant, "other") << name;
    }
    if (!fs::exists(program_)) {
        // Windows renames a running program aside before the new one takes its name: ended
        // between the two renames, the name stands empty, and its backup and the staged new
        // program are whole.
        EXPECT_EQ(variant_of(folder() / "Nimbra-Support.exe.old"), "0.5.2");
        EXPECT_EQ(variant_of(folder() / "Nimbra-Support.exe.new"), "0.6.0");
        GTEST_SKIP() << "ended between the program's two renames: no program under its name to start";
    }
    const std::string held = variant_of(program_);
    // Ended once the new version was started: it runs, and registers as the version held.
    std::size_t registers = 1;
    if (const auto relaunched = processes_of(program_); !relaunched.empty()) {
        windows_.insert(windows_.end(), relaunched.begin(), relaunched.end());
        ASSERT_TRUE(registration(++registers)) << said();
        EXPECT_EQ(registered().back(), held);
        end_processes_of(program_);
    }
    ASSERT_TRUE(start());
    ASSERT_TRUE(registration(++registers)) << said();
    EXPECT_EQ(registered().back(), held);
    EXPECT_TRUE(eventually(
        [&] {
            return names_in(folder()) == std::set<std::string>{"Nimbra-Support.exe", "pylk.exe"};
        },
        30s))
        << ::testing::PrintToString(names_in(folder()));
    EXPECT_EQ(installed_version(), held);
}

INSTANTIATE_TEST_SUITE_P(
    AtEachStep, WindowUpdateKilled,
    ::testing::Values(std::vector<std::string>{"kill-bytes:Nimbra-Support.exe.new:1"},
                      std::vector<std::string>{"kill-bytes:pylk.exe.new:1"},
                      std::vector<std::string>{"kill-after:stage:pylk.exe.new"},
                      std::vector<std::string>{"kill-after:aside:pylk.exe.old"},
                      std::vector<std::string>{"kill-after:rename:pylk.exe.new"},
                      std::vector<std::string>{"kill-after:aside:Nimbra-Support.exe.old"},
                      std::vector<std::string>{"kill-after:rename:Nimbra-Support.exe.new"},
                      std::vector<std::string>{"kill-before:spawn"}, std::vector<std::string>{"kill-after:watch"},
                      // In the rollback after a new version that did not start.
                      std::vector<std::string>{"fail:spawn:access-denied", "kill-after:rename:Nimbra-Support.exe.old"},
                      std::vector<std::string>{"fail:spawn:access-denied", "kill-after:rename:pylk.exe.old"}),
    rules_name);

}  // namespace
}  // namespace nimbra
