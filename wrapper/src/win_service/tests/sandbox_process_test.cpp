// The service process under a real systemd, inside tests/support/service-sandbox: the unit
// is installed as the product installs it, with a probe as its executable whose "--service"
// is the real service process and whose "--service-worker" a stand-in that records its
// environment. logind's records are files the test writes under /run/systemd; its bus
// service is tests/support/fake_login1.
#include "platform/machine_registry.h"
#include "sandbox_shell.h"
#include "support/build_file.h"
#include "support/process.h"
#include "win_service/service_control.h"
#include "win_service/service_state.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using namespace nimbra::win_service;
namespace fs = std::filesystem;

namespace {

const fs::path workers = "/run/nimbra-sandbox/workers";
const fs::path scratch = "/run/nimbra-sandbox/process-test";
const fs::path lock_record = "/run/nimbra-sandbox/lock-sessions";
constexpr std::uint32_t session_uid = 65534;

using namespace sandbox;

void write_atomically(const fs::path& path, const std::string& text) {
    const auto tmp = fs::path(path.string() + ".tmp");
    std::ofstream(tmp, std::ios::binary) << text;
    fs::rename(tmp, path);
}

template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = 60s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Running and not a zombie waiting to be reaped.
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

struct WorkerRecord {
    pid_t pid = 0;
    std::map<std::string, std::string> env;
};

// The stand-in workers that have started so far.
std::map<pid_t, WorkerRecord> started_workers() {
    std::map<pid_t, WorkerRecord> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(workers, ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::istringstream in(read_file(entry.path()));
        WorkerRecord record;
        in >> record.pid;
        std::string line;
        while (std::getline(in, line))
            if (auto eq = line.find('='); eq != std::string::npos) record.env[line.substr(0, eq)] = line.substr(eq + 1);
        out[record.pid] = record;
    }
    return out;
}

std::vector<WorkerRecord> live_workers() {
    std::vector<WorkerRecord> out;
    for (auto& [pid, record] : started_workers())
        if (alive(pid)) out.push_back(record);
    return out;
}

pid_t main_pid() { return static_cast<pid_t>(std::stol(unit_property("MainPID"))); }

// logind's records of seat0 and its active session, as logind writes them.
void make_console(const std::string& session, const std::string& display) {
    fs::create_directories("/run/systemd/seats");
    fs::create_directories("/run/systemd/sessions");
    write_atomically("/run/systemd/sessions/" + session,
                     "UID=" + std::to_string(session_uid) +
                         "\nUSER=nobody\nACTIVE=1\nTYPE=x11\nSEAT=seat0\nDISPLAY=" + display + "\n");
    write_atomically("/run/systemd/seats/seat0",
                     "IS_SEAT0=1\nACTIVE=" + session + "\nACTIVE_UID=" + std::to_string(session_uid) + "\n");
}

class ServiceProcessSandbox : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(std::getenv("SERVICE_SANDBOX"), std::string("1")) << "run me inside tests/support/service-sandbox";
        ASSERT_EQ(::geteuid(), 0u);
        fs::create_directories(scratch);
        fs::create_directories(workers);
        make_console("c1", ":91");
        login1 = std::make_unique<test_support::Process>(
            test_support::Process::Spec{FAKE_LOGIN1, {lock_record.string()}, {}});
        ASSERT_TRUE(login1->wait_for_stderr("ready", 30s)) << login1->stderr_text();

        executable = scratch / "Nimbra-Support";
        fs::copy_file(SERVICE_PROCESS_PROBE, executable, fs::copy_options::overwrite_existing);
        system.own_executable = [this] { return std::optional(executable); };
        nimbra::config::ClientConfig config;
        auto installed = install_service(config, system);
        ASSERT_TRUE(installed) << installed.error() << ": " << installed.cause();
    }

    void TearDown() override {
        remove_installed_service();
        std::error_code ec;
        fs::remove_all(scratch, ec);
        fs::remove_all(workers, ec);
        fs::remove(lock_record, ec);
    }

    // Waits for exactly one live worker in `session`, other than `not_this` (one just killed
    // may not have ended yet), and returns it.
    WorkerRecord the_worker(const std::string& session, pid_t not_this = 0) {
        std::vector<WorkerRecord> live;
        const bool one = eventually([&] {
            live = live_workers();
            return live.size() == 1 && live[0].env["XDG_SESSION_ID"] == session && live[0].pid != not_this;
        });
        EXPECT_TRUE(one) << live.size() << " live workers";
        return live.empty() ? WorkerRecord{} : live[0];
    }

    std::unique_ptr<test_support::Process> login1;
    fs::path executable;
    ServiceControlSystem system = real_service_control();
};

TEST_F(ServiceProcessSandbox, ConsoleWorkerFollowsTheSessionAndIsReplacedAfterEveryKill) {
    ASSERT_EQ(service_state(), ServiceState::running);
    auto worker = the_worker("c1");
    EXPECT_EQ(worker.env["DISPLAY"], ":91");
    EXPECT_EQ(worker.env["XDG_RUNTIME_DIR"], "/run/user/" + std::to_string(session_uid));
    // No process of ours belongs to the session, so the user's own file.
    EXPECT_EQ(worker.env["XAUTHORITY"], "/nonexistent/.Xauthority");
    EXPECT_EQ(read_file("/proc/" + std::to_string(worker.pid) + "/cmdline"),
              install_path.string() + std::string("\0--service-worker\0", 18));

    // The worker killed from outside: a new one in the same session.
    ASSERT_EQ(::kill(worker.pid, SIGKILL), 0);
    auto replaced = the_worker("c1", worker.pid);
    EXPECT_NE(replaced.pid, worker.pid);
    EXPECT_EQ(replaced.env["DISPLAY"], ":91");

    // Another session takes the console: the old worker goes, one runs on the new display.
    make_console("c2", ":92");
    auto moved = the_worker("c2");
    EXPECT_EQ(moved.env["DISPLAY"], ":92");
    EXPECT_FALSE(alive(replaced.pid));

    // The service killed: its worker dies with it, the manager restarts it after 5 s, and
    // exactly one worker runs again.
    const pid_t service_pid = main_pid();
    ASSERT_GT(service_pid, 0);
    ASSERT_EQ(::kill(service_pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !alive(moved.pid); }, 10s)) << "the worker outlived its service";
    ASSERT_TRUE(eventually([&] { return main_pid() != service_pid && main_pid() != 0; }));
    auto after_restart = the_worker("c2", moved.pid);
    EXPECT_NE(after_restart.pid, moved.pid);
    EXPECT_EQ(service_state(), ServiceState::running);

    // Stopped: no worker, no endpoint file, the unit inactive.
    std::ofstream(data_dir / "ipc.json") << "{}";
    ASSERT_EQ(run("systemctl stop NimbraSupport.service").second, 0);
    EXPECT_EQ(unit_property("ActiveState"), "inactive\n");
    EXPECT_EQ(unit_property("Result"), "success\n");
    EXPECT_TRUE(live_workers().empty());
    EXPECT_FALSE(fs::exists(data_dir / "ipc.json"));
}

TEST_F(ServiceProcessSandbox, SecureAttentionLocksTheConsoleSessionOnlyUnderPolicyOneOrThree) {
    auto worker = the_worker("c1");
    auto ask = [&] {
        const auto result_file = workers / (std::to_string(worker.pid) + ".sas");
        std::error_code ec;
        fs::remove(result_file, ec);
        EXPECT_EQ(::kill(worker.pid, SIGUSR2), 0);
        EXPECT_TRUE(eventually([&] { return fs::exists(result_file); }));
        return read_file(result_file);
    };

    // The install set the policy to 1.
    EXPECT_EQ(ask(), "ok");
    ASSERT_TRUE(eventually([&] { return read_file(lock_record) == "LockSession c1\n"; }, 10s))
        << read_file(lock_record);

    ASSERT_TRUE(nimbra::platform::write_machine_value(sas_policy_key, sas_policy_value, 2));
    EXPECT_EQ(
        ask(),
        "Windows-Richtlinie SoftwareSASGeneration=2 erlaubt Diensten kein Strg+Alt+Entf (erforderlich: 1 oder 3).");
    ASSERT_TRUE(nimbra::platform::write_machine_value(sas_policy_key, sas_policy_value, 3));
    EXPECT_EQ(ask(), "ok");
    ASSERT_TRUE(eventually([&] { return read_file(lock_record) == "LockSession c1\nLockSession c1\n"; }, 10s))
        << read_file(lock_record);

    // A worker started by hand from a user's login is not the service's.
    test_support::Process by_hand(
        {"/bin/sh", {"-c", "echo 1000 > /proc/self/loginuid && exec \"$0\" --service-worker", executable}, {}});
    ASSERT_TRUE(eventually([&] { return started_workers().count(by_hand.pid()) == 1; }));
    worker.pid = by_hand.pid();
    EXPECT_EQ(ask(), "Strg+Alt+Entf erfordert den aktiven Windows SYSTEM-Dienst.");
    EXPECT_EQ(read_file(lock_record), "LockSession c1\nLockSession c1\n");
}

}  // namespace
