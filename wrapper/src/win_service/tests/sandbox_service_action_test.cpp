// The page's service command as an ordinary user (65534) with the real pkexec, inside
// tests/support/service-sandbox: polkitd decides by the rules the test writes, the elevated
// copy is the built Nimbra-Support, which installs itself as the unit the sandbox's manager
// runs. The driver keeps a local session of its own (a pylk stand-in on our relay), so what
// happens to the window's session can be seen. logind's records of the console session are
// files the test writes, so the service starts its worker there and the worker's IPC
// answers. User 65534 may not enter the build tree (a clone in a private folder), so what it
// runs or hands to pkexec is put into a folder of the sandbox that everyone may enter: bound
// there rather than copied (the sanitizer builds are hundreds of megabytes; /run is memory).
#include "linux/systemd_unit.h"
#include "sandbox_shell.h"
#include "support/build_file.h"
#include "support/relay_process.h"
#include "win_service/service_control.h"
#include "win_service/service_state.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
using namespace nimbra::win_service;
namespace fs = std::filesystem;

namespace {

using namespace sandbox;

const fs::path scratch = "/run/nimbra-sandbox/service-action-test";
const fs::path home = scratch / "home";
// The driver, the program it elevates and the local session's pylk, as user 65534 sees them.
const fs::path programs = scratch / "bin";
const fs::path driver = programs / "nimbra-driver";
const fs::path nimbra_support = programs / "Nimbra-Support";
const fs::path pylk_stand_in = programs / "pylk_stand_in";

std::string shell_quoted(const fs::path& path) { return "'" + path.string() + "'"; }

template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = 60s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

constexpr auto everyone_runs = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;

// `program` at `to`, where every user may reach it: bound read-only, or copied with mode 0755
// when the build left it to its owner alone.
::testing::AssertionResult bind_runnable(const fs::path& program, const fs::path& to) {
    if ((fs::status(program).permissions() & (fs::perms::others_read | fs::perms::others_exec)) !=
        (fs::perms::others_read | fs::perms::others_exec)) {
        fs::copy_file(program, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, everyone_runs);
        return ::testing::AssertionSuccess();
    }
    std::ofstream(to).close();
    if (::mount(program.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, to.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return ::testing::AssertionFailure() << "cannot bind " << program << ": " << std::strerror(errno);
    return ::testing::AssertionSuccess();
}

// As user 65534 with a clean environment and a home folder of its own, from a folder it may
// enter.
std::pair<std::string, int> as_nobody(const std::string& command) {
    return run("cd " + shell_quoted(scratch) + " && env -i PATH=/usr/bin:/bin HOME=" + home.string() +
               " LC_ALL=C.UTF-8 "
               "setpriv --reuid=65534 --regid=65534 --clear-groups " +
               command);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The driver's own lines, without what the sanitizer or the logger may add.
std::vector<std::string> driver_lines(const std::string& text) {
    std::vector<std::string> out;
    for (auto& line : lines_of(text))
        for (const char* start : {"event ", "answer ", "error: ", "control_mode ", "elevated started", "local session"})
            if (line.rfind(start, 0) == 0) {
                out.push_back(line);
                break;
            }
    return out;
}

// Whether a process of this sandbox still runs the program the driver elevates (pkexec
// holding it as an argument, or the elevated copy itself).
bool elevated_copy_runs() {
    std::error_code ec;
    const auto own = fs::read_symlink("/proc/self/ns/mnt", ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code gone;
        if (fs::read_symlink(entry.path() / "ns/mnt", gone) != own) continue;
        const auto stat = read_file(entry.path() / "stat");
        const auto state_at = stat.rfind(") ");
        if (state_at == std::string::npos || stat.compare(state_at + 2, 1, "Z") == 0) continue;
        if (read_file(entry.path() / "cmdline").find(nimbra_support.string() + '\0') != std::string::npos) return true;
    }
    return false;
}

void write_atomically(const fs::path& path, const std::string& text) {
    const auto tmp = fs::path(path.string() + ".tmp");
    std::ofstream(tmp, std::ios::binary) << text;
    fs::rename(tmp, path);
}

class ServiceActionSandbox : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(std::getenv("SERVICE_SANDBOX"), std::string("1")) << "run me inside tests/support/service-sandbox";
        ASSERT_EQ(::geteuid(), 0u);
        reset();
        fs::create_directories(home);
        ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
        fs::create_directories(programs);
        for (const auto& folder : {scratch, programs}) fs::permissions(folder, everyone_runs);
        ASSERT_TRUE(bind_runnable(NIMBRA_DRIVER, driver));
        ASSERT_TRUE(bind_runnable(NIMBRA_SUPPORT, nimbra_support));
        ASSERT_TRUE(bind_runnable(PYLK_STAND_IN, pylk_stand_in));
        // logind's records: seat0's active session c1 of user 65534, on a display nobody
        // serves (the worker's session fails, its IPC still answers).
        fs::create_directories("/run/systemd/seats");
        fs::create_directories("/run/systemd/sessions");
        write_atomically("/run/systemd/sessions/c1",
                         "UID=65534\nUSER=nobody\nACTIVE=1\nTYPE=x11\nSEAT=seat0\nDISPLAY=:7919\n");
        write_atomically("/run/systemd/seats/seat0", "IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=65534\n");
        relay = std::make_unique<test_support::RelayProcess>(NIMBRA_RELAY, 0);
    }
    void TearDown() override {
        reset();
        std::error_code ec;
        fs::remove(exec_rule_file, ec);
    }

    static void reset() {
        remove_installed_service();
        for (const auto& bound : {driver, nimbra_support, pylk_stand_in}) ::umount2(bound.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(scratch, ec);
    }

    // Writes the rule for user nobody and waits until polkitd applies it.
    static bool rule(const std::string& result, bool expect_granted) {
        write_exec_rule(result);
        return eventually([&] { return (as_nobody("/usr/bin/pkexec /bin/true").second == 0) == expect_granted; });
    }

    // nimbra-driver service-action as user 65534, the built Nimbra-Support as the program
    // to elevate; the driver's lines and its exit code.
    std::pair<std::vector<std::string>, int> action(const std::string& word, const std::string& extra = "",
                                                    bool local_session = false) {
        std::string command = shell_quoted(driver) + " service-action " + shell_quoted(word) + " --exe " +
                              shell_quoted(nimbra_support) + " " + extra;
        if (local_session) command += " --local-session " + relay->tunnel_url() + " " + shell_quoted(pylk_stand_in);
        auto [out, code] = as_nobody(command);
        last_output = out;
        // The answer may come while the elevated copy still finishes its operation (its
        // state was reached already); the next action must not race with it.
        EXPECT_TRUE(eventually([] { return !elevated_copy_runs(); }))
            << "the elevated copy of " << word << " still runs";
        return {driver_lines(out), code};
    }

    std::unique_ptr<test_support::RelayProcess> relay;
    std::string last_output;
};

TEST_F(ServiceActionSandbox, GrantedTheElevatedCopyInstallsAndTheWindowHandsOverOnlyAfterItsStart) {
    ASSERT_TRUE(rule("YES", true));

    auto [lines, code] = action("install", "", true);
    ASSERT_EQ(code, 0) << last_output;
    // The window's session still ran when the elevated copy had started, and stopped after.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"elevated started, local session running", "event service-status \"running\"",
                                        "control_mode on", "local session not running", "answer \"running\""}))
        << last_output;

    // What the elevated copy installed and the manager runs.
    EXPECT_EQ(read_file(unit_file), nimbra::platform::systemd_unit_text(service_definition(install_path)));
    EXPECT_EQ(service_state(), ServiceState::running);
    const auto pid = unit_property("MainPID");
    EXPECT_EQ(read_file("/proc/" + pid.substr(0, pid.size() - 1) + "/cmdline"),
              install_path.string() + std::string("\0--service\0", 11));
    EXPECT_EQ(fs::file_size(install_path), fs::file_size(NIMBRA_SUPPORT));
    // The service runs with the relay of the window's session.
    EXPECT_NE(read_file(data_dir / "service.json").find(relay->tunnel_url()), std::string::npos)
        << read_file(data_dir / "service.json");

    // Once the worker answers, the page gets its session after the service's state.
    ASSERT_TRUE(eventually([] { return fs::exists(data_dir / "ipc.json"); })) << "no worker in the console session";
    std::tie(lines, code) = action("start");
    ASSERT_EQ(code, 0) << last_output;
    ASSERT_EQ(lines.size(), 4u) << last_output;
    EXPECT_EQ(lines[0], "event service-status \"running\"");
    EXPECT_EQ(lines[1].rfind("event session-state {", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "control_mode on");
    EXPECT_EQ(lines[3], "answer \"running\"");

    // Stopped: the state alone, control mode off.
    std::tie(lines, code) = action("stop");
    ASSERT_EQ(code, 0) << last_output;
    EXPECT_EQ(lines,
              (std::vector<std::string>{"event service-status \"stopped\"", "control_mode off", "answer \"stopped\""}))
        << last_output;
    EXPECT_EQ(service_state(), ServiceState::stopped);
    EXPECT_FALSE(fs::exists(data_dir / "ipc.json"));

    // Removed while the window steers the running service.
    std::tie(lines, code) = action("start");
    ASSERT_EQ(code, 0) << last_output;
    ASSERT_EQ(service_state(), ServiceState::running);
    std::tie(lines, code) = action("uninstall");
    ASSERT_EQ(code, 0) << last_output;
    EXPECT_EQ(lines, (std::vector<std::string>{"event service-status \"not_installed\"", "control_mode off",
                                               "answer \"not_installed\""}))
        << last_output;
    EXPECT_FALSE(fs::exists(unit_file));
    EXPECT_EQ(service_state(), ServiceState::not_installed);
}

TEST_F(ServiceActionSandbox, ARefusedOrDismissedElevationInstallsNothingAndKeepsTheWindowsSession) {
    ASSERT_TRUE(rule("NO", false));
    auto [lines, code] = action("install", "", true);
    EXPECT_EQ(code, 1) << last_output;
    EXPECT_EQ(lines, (std::vector<std::string>{"local session running",
                                               "error: Erhöhte Ausführung fehlgeschlagen (Code 127)."}))
        << last_output;
    EXPECT_FALSE(fs::exists(unit_file));
    EXPECT_FALSE(fs::exists(install_path));
    EXPECT_EQ(service_state(), ServiceState::not_installed);

    // The dialog dismissed: pkexec ends with 126.
    const auto dismissed = scratch / "pkexec";
    std::ofstream(dismissed) << "#!/bin/sh\nexit 126\n";
    fs::permissions(dismissed, everyone_runs);
    std::tie(lines, code) = action("install", "--pkexec " + shell_quoted(dismissed), true);
    EXPECT_EQ(code, 1) << last_output;
    EXPECT_EQ(lines, (std::vector<std::string>{"local session running",
                                               "error: Administrator-Bestätigung (UAC) wurde abgebrochen."}))
        << last_output;
    EXPECT_FALSE(fs::exists(unit_file));

    // Words that are not actions as written ask nobody anything.
    ASSERT_TRUE(rule("YES", true));
    for (const std::string word : {"Install", " stop"}) {
        std::tie(lines, code) = action(word);
        EXPECT_EQ(code, 1) << last_output;
        EXPECT_EQ(lines, (std::vector<std::string>{"error: Unbekannte Dienst-Aktion: " + word})) << last_output;
    }
    EXPECT_FALSE(fs::exists(unit_file));
    EXPECT_FALSE(fs::exists(install_path));
}

}  // namespace
