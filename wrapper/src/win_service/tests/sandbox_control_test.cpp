// Installing and controlling the service against a real systemd, inside
// tests/support/service-sandbox: /etc/systemd/system, /opt, /etc/nimbra-support and
// /var/lib/nimbra-support are the sandbox's own folders. The installed executable is a
// stand-in that reports ready and runs until it is stopped.
#include "linux/systemd_unit.h"
#include "platform/machine_registry.h"
#include "platform/update_files.h"
#include "updater/apply.h"
#include "win_service/service_control.h"
#include "win_service/service_env.h"
#include "win_service/service_state.h"
#include "sandbox_shell.h"
#include "support/build_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <csignal>
#include <tuple>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using namespace nimbra::win_service;
namespace fs = std::filesystem;

namespace {

const fs::path scratch = "/run/nimbra-sandbox/control-test";

using namespace sandbox;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

template <class Condition>
bool eventually(Condition condition) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::uint32_t sas_policy() {
    auto read = nimbra::platform::read_machine_value(sas_policy_key, sas_policy_value);
    return read.outcome == nimbra::platform::MachineValue::Outcome::found ? read.value : 99;
}

class ServiceControlSandbox : public testing::Test {
protected:
    void SetUp() override {
        // Only ever inside the sandbox: the clean-up below removes the service's folders.
        ASSERT_EQ(std::getenv("SERVICE_SANDBOX"), std::string("1")) << "run me inside tests/support/service-sandbox";
        ASSERT_TRUE(fs::is_directory("/run/nimbra-sandbox"));
        ASSERT_EQ(::geteuid(), 0u);
        reset();
        fs::create_directories(scratch);
        // The program the operations take for "the running executable".
        executable = scratch / "build" / "Nimbra-Support";
        fs::create_directories(executable.parent_path());
        fs::copy_file(SERVICE_STAND_IN, executable, fs::copy_options::overwrite_existing);
        system.own_executable = [this] { return std::optional(executable); };
    }
    void TearDown() override { reset(); }

    static void reset() {
        (void)run("umount " + quoted(install_path.parent_path()));
        ::chown(install_path.parent_path().c_str(), 0, 0);
        ::chown(registry_file.parent_path().c_str(), 0, 0);
        remove_installed_service();
        std::error_code ec;
        fs::remove_all(scratch, ec);
    }

    static std::string main_pid() { return unit_property("MainPID"); }
    static bool runs() {
        return unit_property("ActiveState") == "active\n" && unit_property("SubState") == "running\n";
    }

    fs::path executable;
    ServiceControlSystem system = real_service_control();
};

TEST_F(ServiceControlSandbox, InstallWritesEnablesAndStartsTheUnitAndKeepsAPolicySetBefore) {
    nimbra::config::ClientConfig config;
    config.relay_url = "wss://relay.example/ws";
    auto installed = install_service(config, system);
    ASSERT_TRUE(installed) << installed.error() << ": " << installed.cause();

    EXPECT_EQ(read_file(unit_file), nimbra::platform::systemd_unit_text(service_definition(install_path)));
    struct stat st {};
    ASSERT_EQ(::stat(unit_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // verify exits 0 even on keys it does not know: its output must be empty.
    auto [verify, verify_code] = run("systemd-analyze verify " + unit_file.string());
    EXPECT_EQ(verify, "");
    EXPECT_EQ(verify_code, 0);
    auto [file_state, file_state_code] =
        run("busctl --system call org.freedesktop.systemd1 /org/freedesktop/systemd1 "
            "org.freedesktop.systemd1.Manager GetUnitFileState s NimbraSupport.service");
    EXPECT_EQ(file_state, "s \"enabled\"\n");
    EXPECT_TRUE(runs());
    EXPECT_EQ(service_state(), ServiceState::running);
    // The manager runs the installed copy with --service.
    const auto pid = main_pid();
    std::string cmdline = read_file("/proc/" + pid.substr(0, pid.size() - 1) + "/cmdline");
    EXPECT_EQ(cmdline, install_path.string() + std::string("\0--service\0", 11));

    EXPECT_EQ(read_file(install_path), read_file(executable));
    ASSERT_EQ(::stat(install_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(install_path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists(previous_executable_path(install_path)));
    EXPECT_EQ(sas_policy(), 1u);
    EXPECT_NE(read_file(data_dir / "service.json").find("wss://relay.example/ws"), std::string::npos);

    // Over the running service: stopped first (a new main process), the same unit, and a
    // policy someone set is kept.
    for (const std::uint32_t policy : {0u, 2u}) {
        SCOPED_TRACE(policy);
        ASSERT_TRUE(nimbra::platform::write_machine_value(sas_policy_key, sas_policy_value, policy));
        const auto pid_before = main_pid();
        std::ofstream(executable, std::ios::app) << "another build";
        installed = install_service(config, system);
        ASSERT_TRUE(installed) << installed.error() << ": " << installed.cause();
        EXPECT_EQ(read_file(unit_file), nimbra::platform::systemd_unit_text(service_definition(install_path)));
        EXPECT_EQ(read_file(install_path), read_file(executable));
        EXPECT_TRUE(runs());
        EXPECT_NE(main_pid(), pid_before);
        EXPECT_EQ(sas_policy(), policy);
    }

    // From the installed executable itself: nothing is copied.
    ASSERT_EQ(::stat(install_path.c_str(), &st), 0);
    const auto inode = st.st_ino;
    executable = install_path;
    installed = install_service(config, system);
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_EQ(::stat(install_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_TRUE(runs());
}

TEST_F(ServiceControlSandbox, StartStopRestartAndUninstallFollowTheManager) {
    // Without a service.
    EXPECT_TRUE(stop_service(system));
    auto restarted = restart_service(system);
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error(), "Windows-Dienst ist nicht installiert.");
    EXPECT_EQ(start_service(system).error(), "Windows-Dienst ist nicht installiert.");
    EXPECT_TRUE(uninstall_service(system));

    ASSERT_TRUE(install_service({}, system));
    ASSERT_TRUE(runs());
    const auto pid = main_pid();
    EXPECT_TRUE(start_service(system));
    EXPECT_EQ(main_pid(), pid);

    std::ofstream(data_dir / "ipc.json") << "{}";
    ASSERT_TRUE(stop_service(system));
    EXPECT_EQ(unit_property("ActiveState"), "inactive\n");
    EXPECT_EQ(service_state(), ServiceState::stopped);
    EXPECT_FALSE(fs::exists(data_dir / "ipc.json"));
    EXPECT_TRUE(stop_service(system));

    ASSERT_TRUE(start_service(system));
    EXPECT_TRUE(runs());
    const auto started_pid = main_pid();
    ASSERT_TRUE(restart_service(system));
    EXPECT_TRUE(runs());
    EXPECT_NE(main_pid(), started_pid);

    std::ofstream(data_dir / "ipc.json") << "{}";
    ASSERT_TRUE(uninstall_service(system));
    EXPECT_FALSE(fs::exists(unit_file));
    EXPECT_FALSE(fs::exists(data_dir / "ipc.json"));
    EXPECT_EQ(service_state(), ServiceState::not_installed);
    auto [file_state, code] =
        run("busctl --system call org.freedesktop.systemd1 /org/freedesktop/systemd1 "
            "org.freedesktop.systemd1.Manager GetUnitFileState s NimbraSupport.service");
    EXPECT_NE(code, 0) << file_state;
    // What uninstall keeps.
    EXPECT_TRUE(fs::exists(install_path));
    EXPECT_TRUE(fs::exists(data_dir / "service.json"));
}

TEST_F(ServiceControlSandbox, AnOrdinaryUserChangesNothing) {
    ASSERT_TRUE(install_service({}, system));
    const auto pid = main_pid();
    const auto unit_text = read_file(unit_file);
    fs::remove(registry_file);
    const auto program = scratch / "Nimbra-Support";
    fs::copy_file(SERVICE_STAND_IN, program);
    auto as_nobody = [&](const std::string& option) {
        return run("setpriv --reuid=65534 --regid=65534 --clear-groups " + quoted(program) + " " + option).first;
    };
    EXPECT_EQ(as_nobody("--operation install"),
              "Administrator-Rechte erforderlich, um den Windows-Dienst zu installieren.\n");
    EXPECT_EQ(as_nobody("--operation uninstall"),
              "Administrator-Rechte erforderlich, um den Dienst zu deinstallieren.\n");
    // The manager refuses the stop at once; nothing is waited for.
    EXPECT_EQ(as_nobody("--operation stop"), "Windows-Dienst wurde nicht rechtzeitig beendet.\n");
    EXPECT_EQ(as_nobody("--operation start"), "Dienst konnte nicht gestartet werden (Fehler 13)\n");
    EXPECT_TRUE(runs());
    EXPECT_EQ(main_pid(), pid);
    EXPECT_EQ(read_file(unit_file), unit_text);
    EXPECT_FALSE(fs::exists(registry_file));
}

TEST_F(ServiceControlSandbox, ACopyThatCannotBeWrittenLeavesThePreviousExecutable) {
    ASSERT_TRUE(install_service({}, system));
    const auto previous = read_file(install_path);
    const auto folder = quoted(install_path.parent_path());
    ASSERT_EQ(run("mount --bind " + folder + " " + folder).second, 0);
    ASSERT_EQ(run("mount -o remount,bind,ro " + folder).second, 0);
    std::ofstream(executable, std::ios::app) << "a newer build";
    auto installed = install_service({}, system);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              "Konnte " + executable.string() + " nicht nach " + install_path.string() + " kopieren");
    EXPECT_EQ(read_file(install_path), previous);
    EXPECT_FALSE(fs::exists(previous_executable_path(install_path)));
    ASSERT_EQ(run("umount " + folder).second, 0);
}

TEST_F(ServiceControlSandbox, FoldersOfAnotherUserAreNotTrusted) {
    const auto folder = install_path.parent_path();
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    auto installed = install_service({}, system);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "Konnte Installationsordner " + folder.string() + " nicht anlegen");
    EXPECT_EQ(installed.cause(), "gehört Benutzer 65534");
    EXPECT_FALSE(fs::exists(install_path));
    EXPECT_FALSE(fs::exists(unit_file));
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    // (The policy comes before the install folder.)
    EXPECT_EQ(sas_policy(), 1u);
    fs::remove(registry_file);

    // A registry folder of another user: its file is neither read nor written.
    ASSERT_EQ(::chown(registry_file.parent_path().c_str(), 65534, 65534), 0);
    ASSERT_TRUE(install_service({}, system));
    EXPECT_FALSE(fs::exists(registry_file));
    std::ofstream(registry_file) << "{\""
                                 << "HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion"
                                 << "\\\\Policies\\\\System\": {\"SoftwareSASGeneration\": 1}}";
    EXPECT_EQ(sas_policy(), 99u);
    ASSERT_EQ(::chown(registry_file.parent_path().c_str(), 0, 0), 0);
    EXPECT_EQ(sas_policy(), 1u);
}

// The service's update as the worker runs it: the staged swap, then the restart through the
// manager.
TEST_F(ServiceControlSandbox, ReplacingTheBinaryRestartsTheServiceWithTheNewOne) {
    ASSERT_TRUE(install_service({}, system));
    const auto pid = main_pid();
    const auto update = scratch / "update" / "Nimbra-Support.exe";
    fs::create_directories(update.parent_path());
    fs::copy_file(SERVICE_STAND_IN, update);
    std::ofstream(update, std::ios::app) << "the update";
    auto replaced = nimbra::updater::replace_service_binary(
        update, install_path, nimbra::platform::real_swap_files(),
        [&](const fs::path& installed) { return start_service_restart(installed, system); });
    ASSERT_TRUE(replaced) << replaced.error() << ": " << replaced.cause();
    EXPECT_EQ(read_file(install_path), read_file(update));
    // The restart runs outside the service and brings it back with a new main process.
    EXPECT_TRUE(eventually([&] { return runs() && main_pid() != pid; }));
}

// The real pkexec asking the sandbox's polkitd, with rules the test writes, for an
// ordinary user (65534): granted, the program runs as root with exactly the arguments given;
// refused, the texts and nothing started.
class ElevationSandbox : public ServiceControlSandbox {
protected:
    void TearDown() override {
        if (auto record = read_file(record_file); !record.empty()) ::kill(std::stoi(record), SIGKILL);
        std::error_code ec;
        fs::remove(record_file, ec);
        fs::remove(exec_rule_file, ec);
        ServiceControlSandbox::TearDown();
    }

    // Writes the rule and waits until polkitd applies it (it reloads on changes).
    static bool rule(const std::string& result, bool expect_granted) {
        write_exec_rule(result);
        return eventually([&] { return (as_nobody("/usr/bin/pkexec /bin/true").second == 0) == expect_granted; });
    }
    static std::pair<std::string, int> as_nobody(const std::string& command) {
        return run("setpriv --reuid=65534 --regid=65534 --clear-groups " + command);
    }
    // pid, user, folder, DISPLAY and the arguments of what the relaunch started.
    static std::vector<std::string> started() {
        std::vector<std::string> lines;
        if (!eventually([] { return fs::exists(record_file); })) return lines;
        std::istringstream in(read_file(record_file));
        for (std::string line; lines.size() < 4 && std::getline(in, line);) lines.push_back(line);
        for (std::string arg; std::getline(in, arg, '\0');) lines.push_back(arg);
        return lines;
    }
    void stop_started() {
        if (auto record = read_file(record_file); !record.empty()) ::kill(std::stoi(record), SIGKILL);
        fs::remove(record_file);
    }

    static inline const fs::path record_file = "/run/nimbra-sandbox/elevated";
};

TEST_F(ElevationSandbox, AGrantedRelaunchRunsAsRootWithItsArgumentsAndARefusedOneStartsNothing) {
    // Everyone may run it from here.
    const auto program = scratch / "bin folder" / "Nimbra-Support";
    fs::create_directories(program.parent_path());
    fs::copy_file(SERVICE_STAND_IN, program);
    const std::string stand_in = quoted(program) + " ";

    ASSERT_TRUE(rule("YES", true));
    auto [answer, code] = as_nobody(stand_in + "--relaunch /usr/bin/pkexec " + quoted(program) +
                                    " --install-service --relay 'wss://relay.example/a b' 'a\"b'");
    EXPECT_EQ(answer, "ok\n");
    EXPECT_EQ(code, 0);
    auto record = started();
    ASSERT_EQ(record.size(), 9u);
    EXPECT_EQ(record[1], "0");
    EXPECT_EQ(std::vector<std::string>(record.begin() + 4, record.end()),
              (std::vector<std::string>{program.string(), "--install-service", "--relay", "wss://relay.example/a b",
                                        "a\"b"}));
    stop_started();

    std::tie(answer, code) = as_nobody("env DISPLAY=:5 " + stand_in + "--restart-as-admin /usr/bin/pkexec " +
                                       quoted(program) + " 'wss://relay.example/ws?q=\"x y\"' ID-7 control");
    EXPECT_EQ(answer, "ok\n");
    record = started();
    ASSERT_EQ(record.size(), 10u);
    EXPECT_EQ(record[1], "0");
    EXPECT_EQ(record[2], program.parent_path().string());
    EXPECT_EQ(record[3], ":5");
    EXPECT_EQ(std::vector<std::string>(record.begin() + 4, record.end()),
              (std::vector<std::string>{program.string(), "--relay", "wss://relay.example/ws?q=\"x y\"", "--device-id",
                                        "ID-7", "--control"}));
    stop_started();

    ASSERT_TRUE(rule("NO", false));
    std::tie(answer, code) = as_nobody(stand_in + "--relaunch /usr/bin/pkexec " + quoted(program) + " --stop-service");
    EXPECT_EQ(answer, "Erhöhte Ausführung fehlgeschlagen (Code 127).\n");
    EXPECT_EQ(code, 1);
    std::tie(answer, code) =
        as_nobody(stand_in + "--restart-as-admin /usr/bin/pkexec " + quoted(program) + " wss://r/ws ID read-only");
    EXPECT_EQ(answer, "Administrator-Freigabe wurde abgebrochen.\n");
    EXPECT_FALSE(fs::exists(record_file));
}

}  // namespace
