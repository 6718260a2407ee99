// The tunnel against our relay program: re-attached with the same code after the relay was
// killed and started again on its port, and a whole session that ends at the relay.
#include "controller/session.h"
#include "pylk_proc/tests/run_async.h"
#include "support/async_runtime.h"
#include "support/build_file.h"
#include "support/relay_process.h"
#include "tunnel/reconnect.h"
#include "tunnel/tests/session_support.h"

#include <gtest/gtest.h>

#include <csignal>

namespace nimbra::tunnel {
namespace {

using namespace std::chrono_literals;
using controller::SessionPhase;
using controller::SessionSnapshot;
using test_support::eventually;
using test_support::RelayProcess;

TEST(RelayRestart, TheSessionComesBackWithItsCode) {
    auto relay = std::make_unique<RelayProcess>(NIMBRA_RELAY, 0);
    const unsigned short port = relay->port();
    const std::string url = relay->tunnel_url();

    auto channels = controller::open_session_channels(false, false, {});
    auto config = testing::config_over(channels);
    config.relay_url = url;
    auto [stop_tx, stop_rx] = async::make_watch(controller::StopReason::running);
    auto [snapshot_tx, snapshot_rx] = async::make_watch(SessionSnapshot{});
    test_support::AsyncRuntime rt;
    auto ended = rt.spawn(run_tunnel(config, stop_rx, controller::snapshot_listener(snapshot_tx), std::nullopt));

    ASSERT_TRUE(eventually([&] { return snapshot_tx.borrow().phase == SessionPhase::connected; }));
    const SessionSnapshot first = snapshot_tx.borrow();
    ASSERT_TRUE(first.session_code && first.session_id);
    EXPECT_EQ(first.viewer_url, "http://127.0.0.1:" + std::to_string(port) + "/s/" + *first.session_code + "/");
    ASSERT_TRUE(relay->logged(R"("reconnect_session_id":null,"reconnect_token":null)"));

    relay->process().kill();
    ASSERT_TRUE(relay->process().wait_exit(60s));
    relay.reset();
    ASSERT_TRUE(eventually([&] { return snapshot_tx.borrow().phase == SessionPhase::reconnecting; }));

    relay = std::make_unique<RelayProcess>(NIMBRA_RELAY, port);
    ASSERT_TRUE(relay->logged(R"("reconnect_session_id":")" + *first.session_id + R"(","reconnect_token":")"));
    ASSERT_TRUE(eventually([&] { return snapshot_tx.borrow().phase == SessionPhase::connected; }));
    const SessionSnapshot again = snapshot_tx.borrow();
    EXPECT_EQ(again.session_code, first.session_code);
    EXPECT_EQ(again.session_id, first.session_id);
    EXPECT_EQ(again.viewer_url, first.viewer_url);

    // A final stop ends the session at the relay too.
    stop_tx.send(controller::StopReason::final_stop);
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
    auto result = ended.get();
    EXPECT_TRUE(result) << result.error();
    EXPECT_TRUE(relay->logged("close_session"));
    EXPECT_EQ(snapshot_tx.borrow().phase, SessionPhase::stopped);
}

TEST(RelayRestart, AControllerSessionConnectsAndItsFinalStopClosesItAtTheRelay) {
    RelayProcess relay(NIMBRA_RELAY, 0);
    controller::ControllerEnvironment environment;
    environment.is_elevated = [] { return false; };
    environment.enumerate_displays = [] { return std::vector<controller::DisplayInfo>{}; };
    auto c = controller::new_controller("ws://relay.invalid", false, environment);
    c.hooks->readiness_timeout = 60s;
    c.hooks->is_local_system = [] { return false; };
    test::AsyncRunner runner;
    controller::SessionStartOptions options;
    options.relay_url = relay.tunnel_url();
    options.pylk_bin = std::filesystem::path(PYLK_STAND_IN);
    auto started = runner.run(controller::start_session(c, options));
    ASSERT_TRUE(started) << started.error();

    ASSERT_TRUE(eventually([&] { return c.snapshot().phase == SessionPhase::connected; }));
    const auto s = c.snapshot();
    ASSERT_TRUE(s.session_code);
    EXPECT_EQ(s.session_code->size(), 6u);
    EXPECT_EQ(s.viewer_url, "http://127.0.0.1:" + std::to_string(relay.port()) + "/s/" + *s.session_code + "/");

    runner.run(controller::stop_session(c, controller::StopReason::final_stop));
    EXPECT_TRUE(relay.logged("close_session"));
    EXPECT_EQ(c.snapshot().phase, SessionPhase::stopped);
}

}  // namespace
}  // namespace nimbra::tunnel
