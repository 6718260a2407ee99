// A session of the real pylk on a private X server: the address the tunnel would use,
// and what a viewer connecting through it sees after each control.
#include "controller/session.h"
#include "pylk_proc/tests/run_async.h"
#include "support/build_file.h"
#include "support/http_client.h"
#include "support/test_tunnel.h"
#include "support/ws_client.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace nimbra::controller {
namespace {

using namespace std::chrono_literals;

class RealSession : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
        ::setenv("LC_ALL", "C.UTF-8", 1);
        controller_ = new_controller("ws://127.0.0.1:9", false);
        controller_.hooks->readiness_timeout = 60s;
        controller_.hooks->time_scale = 0.2;
        controller_.hooks->run_tunnel = tunnel_.hook();
    }
    void TearDown() override { runner_.run(stop_session(controller_, StopReason::final_stop)); }

    // The hello a viewer gets through the address the tunnel forwards to.
    nlohmann::json hello() {
        auto target = tunnel_.local_target();
        if (!target) return {};
        test_support::WsClient ws(target->port, "/ws", {{"Authorization", "Bearer " + target->password}});
        for (int i = 0; i < 20; ++i) {
            auto text = ws.read_text_skipping_pings(30s);
            if (!text) return {};
            auto message = nlohmann::json::parse(*text, nullptr, false);
            if (message.is_object() && message.value("t", "") == "hello") return message;
        }
        return {};
    }

    long server_pid() {
        return runner_.run([](SessionController c) -> boost::asio::awaitable<long> {
            auto guard = co_await c.session->lock();
            if (!guard->has_value() || !(*guard)->server.pid) co_return 0;
            co_return static_cast<long>(*(*guard)->server.pid);
        }(controller_));
    }

    test_support::Xvfb xvfb_{1600, 900};
    test_support::TestTunnel tunnel_;
    test::AsyncRunner runner_;
    SessionController controller_;
};

TEST_F(RealSession, ControlsRestartPylkAndViewersSeeTheNewOptions) {
    ASSERT_EQ(xvfb_.run("xrandr --setmonitor left 1000/264x900/238+0+0 screen >/dev/null && "
                        "xrandr --setmonitor right 600/158x500/132+1000+0 none >/dev/null"),
              0);
    SessionStartOptions o;
    o.relay_url = "ws://127.0.0.1:9";
    o.pylk_bin = PYLK_BINARY;
    auto started = runner_.run(start_session(controller_, o));
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started->phase, SessionPhase::starting_pylk);
    ASSERT_EQ(started->displays.size(), 2u);
    auto first = tunnel_.local_target();
    ASSERT_TRUE(first);
    const long first_pid = server_pid();
    ASSERT_GT(first_pid, 0);
    EXPECT_EQ(test_support::http_request(first->port, "GET", "/healthz").status, 200u);
    EXPECT_EQ(
        test_support::http_request(first->port, "GET", "/", {{"Authorization", "Bearer " + first->password}}).status,
        200u);
    auto greeting = hello();
    ASSERT_TRUE(greeting.is_object());
    EXPECT_FALSE(greeting.contains("readOnly"));
    EXPECT_EQ(greeting["w"], 1000);

    auto read_only = runner_.run(set_read_only(controller_, true));
    ASSERT_TRUE(read_only.ok()) << read_only.error();
    auto second = tunnel_.local_target();
    EXPECT_NE(second->port, first->port);
    EXPECT_EQ(tunnel_.read_only(), true);
    greeting = hello();
    EXPECT_EQ(greeting["readOnly"], true);
    EXPECT_TRUE(test::wait_gone(first_pid));

    auto audio = runner_.run(set_audio_enabled(controller_, false));
    ASSERT_TRUE(audio.ok()) << audio.error();
    greeting = hello();
    EXPECT_EQ(greeting["audio"], false);
    EXPECT_EQ(greeting["readOnly"], true);

    auto display = runner_.run(switch_display(controller_, 1));
    ASSERT_TRUE(display.ok()) << display.error();
    EXPECT_EQ(display->selected_display, 1u);
    greeting = hello();
    EXPECT_EQ(greeting["w"], 600);
    EXPECT_EQ(greeting["h"], 500);
}

}  // namespace
}  // namespace nimbra::controller
