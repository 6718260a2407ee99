// The driver's local server under Windows, as a user runs it: the child answers behind the
// printed link, its end from outside is told with its last lines, and the driver's own end
// takes the child and what the child started with it (the job).
#include "nimbra_driver/driver_runs.h"
#include "support/build_file.h"
#include "support/http_client.h"
#include "support/proc_state.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test_support::Process;
using test_support::wait_gone;

std::unique_ptr<Process> start_driver(const std::vector<std::string>& stand_in_args,
                                      const std::string& server = PYLK_STAND_IN) {
    // wine starts its desktop process for the first program that asks for the desktop (the
    // real server does); it must be this one, not the driver or its child, whose output
    // pipes it would inherit and hold open long after the test.
    static const HWND desktop = ::GetDesktopWindow();
    (void)desktop;
    std::vector<std::string> args = {"local-server", "--pylk-bin", server};
    for (const auto& arg : stand_in_args) args.insert(args.end(), {"--pylk-arg", arg});
    return std::make_unique<Process>(Process::Spec{NIMBRA_DRIVER, args, {}}, true);
}

using nimbra::driver_test::wait_stdout;

// The one child process of `parent`.
DWORD child_of(std::uint64_t parent) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD child = 0;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !child; more = ::Process32NextW(snapshot, &entry))
        if (entry.th32ParentProcessID == parent) child = entry.th32ProcessID;
    ::CloseHandle(snapshot);
    return child;
}

unsigned short ready_port(const std::string& out) {
    std::smatch link;
    if (!std::regex_search(out, link, std::regex(R"(ready: http://127\.0\.0\.1:(\d+)/\?token=[0-9a-f]{32})"))) return 0;
    return static_cast<unsigned short>(std::stoi(link[1]));
}

// Ends the driver's child with exit code 7, as the task manager does; the driver's output
// once it has told the end.
std::string end_child_from_outside(Process& driver) {
    const DWORD child = child_of(driver.pid());
    HANDLE process = child ? ::OpenProcess(PROCESS_TERMINATE, FALSE, child) : nullptr;
    if (!process) return "no child to end: " + driver.stdout_text();
    ::TerminateProcess(process, 7);
    ::CloseHandle(process);
    return wait_stdout(driver, "exit: ");
}

TEST(DriverLocalServer, TheLinkAnswersAndAnEndFromOutsideIsToldWithTheLastLines) {
    auto driver = start_driver({"--line=a", "--line=b", "--line=c", "--line=d"});
    const auto out = wait_stdout(*driver, "ready: ");
    const unsigned short port = ready_port(out);
    ASSERT_NE(port, 0) << out << driver->stderr_text();
    EXPECT_EQ(test_support::http_request(port, "GET", "/healthz").status, 200);

    const auto told = end_child_from_outside(*driver);
    EXPECT_NE(told.find("exit: level=2 summary=Bildschirmfreigabe unterbrochen \u2013 starte neu\u2026 "
                        "detail=\"Prozess beendet (7)\\nb | c | d\""),
              std::string::npos)
        << told;

    ASSERT_TRUE(driver->write_stdin("stop\n"));
    EXPECT_EQ(driver->wait_exit(60s), 0);
}

TEST(DriverLocalServer, EndingTheDriverEndsItsChildAndWhatTheChildStarted) {
    test_support::TempDir dir;
    const auto file = dir / "grandchild";
    auto driver = start_driver({"--grandchild=" + file.string()});
    ASSERT_NE(ready_port(wait_stdout(*driver, "ready: ")), 0) << driver->stderr_text();
    const DWORD child = child_of(driver->pid());
    ASSERT_NE(child, 0u);
    long grandchild = 0;
    std::ifstream(file) >> grandchild;
    ASSERT_GT(grandchild, 0);

    driver->signal(9);  // TerminateProcess of the driver alone, as the task manager ends a process
    ASSERT_TRUE(driver->wait_exit(60s));
    EXPECT_TRUE(wait_gone(child));
    EXPECT_TRUE(wait_gone(grandchild));
}

TEST(DriverLocalServer, StopsOnRequestAndLeavesNoChild) {
    auto driver = start_driver({});
    ASSERT_NE(ready_port(wait_stdout(*driver, "ready: ")), 0) << driver->stderr_text();
    const DWORD child = child_of(driver->pid());
    ASSERT_NE(child, 0u);
    ASSERT_TRUE(driver->write_stdin("stop\n"));
    EXPECT_EQ(driver->wait_exit(60s), 0) << driver->stdout_text() << driver->stderr_text();
    EXPECT_NE(driver->stdout_text().find("stopped"), std::string::npos);
    EXPECT_TRUE(wait_gone(child));
}

// The same road with the real server: pylk built with a still picture for its desktop
// duplication, which wine lacks (the real pylk.exe ends at its start there).
TEST(DriverLocalServer, WithTheRealServerTheLinkAnswersAnEndIsToldAndTheDriversEndTakesIt) {
    {
        auto driver = start_driver({}, PYLK_STILL_DESKTOP);
        const unsigned short port = ready_port(wait_stdout(*driver, "ready: "));
        ASSERT_NE(port, 0) << driver->stdout_text() << driver->stderr_text();
        EXPECT_EQ(test_support::http_request(port, "GET", "/healthz").status, 200);

        const auto told = end_child_from_outside(*driver);
        // The server's last lines, whole and without the CRs of its line ends.
        EXPECT_NE(told.find("detail=\"Prozess beendet (7)\\n"), std::string::npos) << told;
        EXPECT_NE(told.find("info pylk: listening on http://127.0.0.1:" + std::to_string(port) + " | "),
                  std::string::npos)
            << told;
        ASSERT_TRUE(driver->write_stdin("stop\n"));
        EXPECT_EQ(driver->wait_exit(60s), 0);
    }
    auto driver = start_driver({}, PYLK_STILL_DESKTOP);
    ASSERT_NE(ready_port(wait_stdout(*driver, "ready: ")), 0) << driver->stderr_text();
    const DWORD child = child_of(driver->pid());
    ASSERT_NE(child, 0u);
    driver->signal(9);  // TerminateProcess of the driver alone
    ASSERT_TRUE(driver->wait_exit(60s));
    EXPECT_TRUE(wait_gone(child));
}

}  // namespace
