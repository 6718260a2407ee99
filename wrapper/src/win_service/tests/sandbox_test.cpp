// Runs inside tests/support/service-sandbox: a real systemd serves the system bus, units
// go to /etc/systemd/system, and /var/lib/nimbra-support and /run are the sandbox's own.
#include "../../pylk_proc/tests/run_async.h"
#include "controller/controller.h"
#include "service_ipc/server.h"
#include "support/build_file.h"
#include "support/scoped_env.h"
#include "win_service/service_env.h"
#include "win_service/service_state.h"
#include "sandbox_shell.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using namespace nimbra::win_service;

namespace {

using sandbox::run;
using sandbox::unit_file;
using sandbox::unit_property;

class ServiceSandbox : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(std::getenv("SERVICE_SANDBOX"), std::string("1")) << "run me inside tests/support/service-sandbox";
    }
    void TearDown() override { remove_unit(); }

    static void install(const std::string& service_section) {
        remove_unit();
        std::ofstream(unit_file) << "[Unit]\nDescription=Nimbra test unit\n[Service]\n" << service_section;
        auto [out, code] = run("systemctl daemon-reload");
        ASSERT_EQ(code, 0) << out;
    }
    static void remove_unit() {
        if (!std::filesystem::exists(unit_file)) return;
        (void)run("systemctl kill --signal=KILL NimbraSupport.service");
        (void)run("systemctl stop NimbraSupport.service");
        (void)run("systemctl reset-failed NimbraSupport.service");
        std::filesystem::remove(unit_file);
        (void)run("systemctl daemon-reload");
    }
    // Waits (up to a minute) until the manager shows `active`/`sub` for the unit.
    static bool manager_shows(const std::string& active, const std::string& sub = {}) {
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            if (unit_property("ActiveState") == active + "\n" &&
                (sub.empty() || unit_property("SubState") == sub + "\n"))
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // The state as a caller without privileges sees it.
    static std::string state_as_nobody() {
        return run(std::string("setpriv --reuid=65534 --regid=65534 --clear-groups ") + SANDBOX_PROBE).first;
    }
};

TEST_F(ServiceSandbox, ServiceStateFollowsTheManager) {
    EXPECT_EQ(service_state(), ServiceState::not_installed);
    EXPECT_EQ(state_as_nobody(), "\"not_installed\"\n");

    install("ExecStart=/bin/sleep infinity\n");
    EXPECT_EQ(service_state(), ServiceState::stopped);
    ASSERT_EQ(run("systemctl start NimbraSupport.service").second, 0);
    ASSERT_TRUE(manager_shows("active", "running"));
    EXPECT_EQ(service_state(), ServiceState::running);
    EXPECT_EQ(state_as_nobody(), "\"running\"\n");
    // Reading is for everyone; changing is not.
    auto [refused, refused_code] =
        run("setpriv --reuid=65534 --regid=65534 --clear-groups "
            "busctl --system call org.freedesktop.systemd1 /org/freedesktop/systemd1 "
            "org.freedesktop.systemd1.Manager StopUnit ss NimbraSupport.service replace");
    EXPECT_NE(refused_code, 0) << refused;
    EXPECT_EQ(service_state(), ServiceState::running);

    install("Type=notify\nExecStart=/bin/sleep infinity\nTimeoutStartSec=infinity\n");
    ASSERT_EQ(run("systemctl start --no-block NimbraSupport.service").second, 0);
    ASSERT_TRUE(manager_shows("activating", "start"));
    EXPECT_EQ(service_state(), ServiceState::starting);
    EXPECT_EQ(state_as_nobody(), "\"starting\"\n");

    install("ExecStart=/bin/sh -c 'trap \"\" TERM; while :; do sleep 1; done'\nKillMode=mixed\nTimeoutStopSec=300\n");
    ASSERT_EQ(run("systemctl start NimbraSupport.service").second, 0);
    ASSERT_TRUE(manager_shows("active", "running"));
    ASSERT_EQ(run("systemctl stop --no-block NimbraSupport.service").second, 0);
    ASSERT_TRUE(manager_shows("deactivating"));
    EXPECT_EQ(service_state(), ServiceState::stopping);
    EXPECT_EQ(state_as_nobody(), "\"stopping\"\n");

    install("ExecStart=/bin/false\n");
    (void)run("systemctl start NimbraSupport.service");
    ASSERT_TRUE(manager_shows("failed"));
    EXPECT_EQ(service_state(), ServiceState::stopped);

    install("ExecStart=/bin/false\nRestart=on-failure\nRestartSec=3600\n");
    (void)run("systemctl start NimbraSupport.service");
    ASSERT_TRUE(manager_shows("activating", "auto-restart"));
    EXPECT_EQ(service_state(), ServiceState::stopped);
    EXPECT_EQ(state_as_nobody(), "\"stopped\"\n");

    // The bus gone: nobody to ask.
    test_support::ScopedEnv no_bus{{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/nimbra-sandbox/no-bus"}}};
    EXPECT_EQ(service_state(), ServiceState::not_installed);
    EXPECT_EQ(run(std::string("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/nimbra-sandbox/no-bus setpriv --reuid=65534 "
                              "--regid=65534 --clear-groups ") +
                  SANDBOX_PROBE)
                  .first,
              "\"not_installed\"\n");
}

TEST_F(ServiceSandbox, TheTokenFileBelongsToTheSessionsUserAlone) {
    // A login session of user 65534, as logind would describe it.
    std::filesystem::create_directories("/run/systemd/sessions");
    std::ofstream("/run/systemd/sessions/77") << "UID=65534\nUSER=nobody\nACTIVE=1\nSTATE=active\n";
    test_support::ScopedEnv env{
        {{"ProgramData", std::nullopt}, {"PROGRAMDATA", std::nullopt}, {"XDG_SESSION_ID", "77"}}};
    const auto path = ipc_endpoint_path();
    ASSERT_EQ(path, "/var/lib/nimbra-support/ipc.json");

    nimbra::test::AsyncRunner runner;
    auto controller = nimbra::controller::new_controller("ws://127.0.0.1:9", false);
    {
        auto server = nimbra::service_ipc::start_ipc_server(runner.context().get_executor(), controller, std::nullopt);
        ASSERT_TRUE(server) << server.error();
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        auto [content, code] = run("setpriv --reuid=65534 --regid=65534 --clear-groups cat " + path.string());
        EXPECT_EQ(code, 0) << content;
        EXPECT_EQ(content.rfind("{\"port\":", 0), 0u) << content;
        auto [denied, denied_code] = run("setpriv --reuid=1 --regid=1 --clear-groups cat " + path.string());
        EXPECT_NE(denied_code, 0) << denied;
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    // Without a session: root alone.
    {
        test_support::ScopedEnv no_session{{{"XDG_SESSION_ID", std::nullopt}}};
        auto server = nimbra::service_ipc::start_ipc_server(runner.context().get_executor(), controller, std::nullopt);
        ASSERT_TRUE(server) << server.error();
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(run("setpriv --reuid=65534 --regid=65534 --clear-groups cat " + path.string()).second, 0);
    }

    // A data folder planted by somebody else is refused, and nothing is written into it.
    ASSERT_EQ(::chown("/var/lib/nimbra-support", 65534, 65534), 0);
    auto planted = nimbra::service_ipc::start_ipc_server(runner.context().get_executor(), controller, std::nullopt);
    EXPECT_FALSE(planted);
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_EQ(::chown("/var/lib/nimbra-support", 0, 0), 0);
    std::filesystem::remove("/run/systemd/sessions/77");
}

}  // namespace
