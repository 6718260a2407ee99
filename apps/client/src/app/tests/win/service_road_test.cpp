// The whole road of the service on Windows, under the real service control manager (wine's,
// here): the built Nimbra-Support.exe installs itself on our relay, the manager runs it with
// --service, its worker is the real --service-worker in the console session with the
// server it carries, and the window's IPC reaches it. The service is NimbraSupport, so these
// tests take turns with every other test of the machine's services.
#include "service_road.h"
#include "support/build_file.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "win_service/service_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbra {
namespace {

using namespace service_road;

class WindowsServiceRoad : public ServiceRoadFixture {
protected:
    WindowsServiceRoad() : ServiceRoadFixture(NIMBRA_SUPPORT) {}
};

TEST_F(WindowsServiceRoad, InstalledOnOurRelayItsWorkerRegistersAnswersTheIpcAndIsReplacedAfterAKill) {
    test_support::RelayProcess relay(NIMBRA_RELAY, 0, {"--ignore-consent"});
    ASSERT_EQ(run({"--install-service", "--relay", relay.tunnel_url()}), 0) << last_output_;
    EXPECT_TRUE(fs::exists(installed_));
    EXPECT_EQ(win_service::service_state(), win_service::ServiceState::running);

    ASSERT_TRUE(eventually([] { return workers().size() == 1; })) << "no worker";
    const DWORD first = workers().front();
    ASSERT_TRUE(eventually([&] { return connected(); })) << state_text().value_or("no answer");
    EXPECT_TRUE(relay.logged("register")) << relay.process().stdout_text();
    // The worker runs on the user's desktop, started by the service: its display is the
    // screen's, not an empty one.
    const std::string screen =
        fmt::format("\"width\":{},\"height\":{}", ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN));
    EXPECT_NE(state_text().value_or("").find(screen), std::string::npos)
        << screen << " in " << state_text().value_or("");

    kill_process(first);
    ASSERT_TRUE(eventually([&] {
        auto now = workers();
        return now.size() == 1 && now.front() != first;
    })) << "no new worker after the kill";
    EXPECT_TRUE(eventually([&] { return connected(); })) << "the new worker's IPC";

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
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& p : processes_named(L"Nimbra-Support.exe"))
                if (p.pid == old_worker) return false;
            return true;
        },
        10s))
        << "the worker outlived its service";
    if (test_support::under_wine())
        GTEST_SKIP() << "wine: the service manager does not run failure actions (ChangeServiceConfig2W level 2)";
    ASSERT_TRUE(eventually([&] { return service_pid() != 0 && service_pid() != old_service; }, 30s));
    EXPECT_TRUE(eventually([] { return workers().size() == 1; }));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(workers().size(), 1u);
}

}  // namespace
}  // namespace nimbra
