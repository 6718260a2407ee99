// The tasks that push the state to the page: the window's own controller in local mode, the
// service's state and the worker's session (over loopback) in control mode.
#include "app/state_push.h"
#include "app/tests/app_fixture.h"
#include "app/tests/fake_worker.h"
#include "controller/forms.h"

namespace nimbra::app {
namespace {

using test::eventually;
using test::FakeWorker;
using win_service::ServiceState;

nlohmann::json as_json(const controller::SessionSnapshot& s) {
    return nlohmann::json::parse(*controller::snapshot_json_body(s));
}

class StatePush : public test::AppFixture {
protected:
    std::vector<nlohmann::json> pushed(std::string_view event) {
        std::vector<nlohmann::json> out;
        for (auto& [name, payload] : shell_.events())
            if (name == event) out.push_back(payload);
        return out;
    }
    // Waits for the `count`-th "session-state"; gives it.
    nlohmann::json session_state(std::size_t count) {
        EXPECT_TRUE(eventually([&] { return pushed(session_state_event).size() >= count; })) << count;
        auto all = pushed(session_state_event);
        EXPECT_EQ(all.size(), count);
        return all.empty() ? nlohmann::json() : all.back();
    }

    // The tooltip follows its event.
    bool tooltip_becomes(const std::string& title) {
        return eventually([&] {
            auto all = shell_.tooltips();
            return !all.empty() && all.back() == title;
        });
    }

    test::ServiceDataFolder folder_;
};

TEST_F(StatePush, LocalChangesReachThePageAndANewQuestionBringsTheWindowForward) {
    auto& tx = runtime_.controller.state_tx;
    spawn(push_session_state(shell_, runtime_.controller.subscribe_snapshots(), runtime_.control_mode));
    // The current state at once, without a change.
    EXPECT_EQ(session_state(1), as_json(runtime_.controller.snapshot()));
    EXPECT_TRUE(tooltip_becomes(tray_title(runtime_.controller.snapshot())));

    struct Step {
        std::string what;
        std::function<void()> change;
        std::size_t shown;  // times the window was brought forward so far
    };
    const Step steps[] = {
        {"a request", [&] { controller::set_pending_request(tx, {"q-1", "Eva", ""}); }, 1},
        {"the same request again", [&] { controller::set_active_viewers(tx, 1); }, 1},
        {"another request", [&] { controller::set_pending_request(tx, {"q-2", "Eva", ""}); }, 2},
        {"the request gone", [&] { controller::clear_pending_request(tx); }, 2},
        {"the same id back", [&] { controller::set_pending_request(tx, {"q-2", "Eva", ""}); }, 3},
        {"elevation asked", [&] { controller::mark_elevation_requested(tx); }, 4},
        {"elevation still asked", [&] { controller::set_active_viewers(tx, 2); }, 4},
    };
    std::size_t events = 1;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_EQ(session_state(++events), as_json(runtime_.controller.snapshot()));
        EXPECT_EQ(shell_.shown(), std::vector<std::string>(step.shown, "main"));
    }
}

TEST_F(StatePush, ServiceStartingSwitchesToTheWorkerAndItsEndBackToTheWindowsOwnState) {
    start_session(false);
    std::atomic<ServiceState> service{ServiceState::stopped};
    ServicePollSources sources;
    sources.service_state = [&] { return service.load(); };
    sources.period = std::chrono::milliseconds(10);

    auto worker_state = test::worker_snapshot();
    worker_state.pending_request = controller::PendingSessionRequest{"w-1", "Eva", ""};
    FakeWorker worker(folder_.service_dir());
    worker.answer(test::reply_line(service_ipc::state_reply(worker_state)));

    spawn(poll_service_status(shell_, runtime_.control_mode, runtime_.controller, ServiceState::stopped, sources));
    // The start value is not reported again; local mode asks nobody.
    EXPECT_TRUE(eventually([&] { return pushed(service_status_event).empty() && session_running(); }));
    EXPECT_EQ(worker.connections(), 0u);

    service.store(ServiceState::starting);
    EXPECT_TRUE(eventually([&] { return pushed(session_state_event).size() >= 3; }));
    EXPECT_TRUE(runtime_.control_mode->load());
    EXPECT_FALSE(session_running());
    EXPECT_EQ(tunnel_.stop_reasons(), std::vector<int>{2});
    EXPECT_EQ(pushed(session_state_event).back(), as_json(worker_state));
    EXPECT_TRUE(tooltip_becomes(tray_title(worker_state)));
    // The worker's request brings the window forward once, however often it is seen.
    EXPECT_EQ(shell_.shown(), std::vector<std::string>{"main"});

    service.store(ServiceState::running);
    service.store(ServiceState::stopped);
    EXPECT_TRUE(eventually([&] { return !runtime_.control_mode->load(); }));
    // The window's own state replaces the worker's at once.
    EXPECT_TRUE(eventually([&] { return pushed(session_state_event).back() == as_json(runtime_.controller.snapshot()); }));
    EXPECT_TRUE(tooltip_becomes(tray_title(runtime_.controller.snapshot())));
    auto statuses = pushed(service_status_event);
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses.front(), "starting");
    EXPECT_EQ(statuses.back(), "stopped");
    // Repeated states are reported once: every report differs from the one before it.
    for (std::size_t i = 1; i < statuses.size(); ++i) EXPECT_NE(statuses[i], statuses[i - 1]);
    // The local session was stopped once, for the hand-over, and nothing started again.
    EXPECT_EQ(tunnel_.stop_reasons(), std::vector<int>{2});
    EXPECT_FALSE(session_running());
}

TEST_F(StatePush, TheInitialSessionStartsOnceAndAFailureIsOnlyLogged) {
    const controller::SessionStartOptions options{
        .relay_url = "wss://relay.invalid/support", .read_only = true, .auto_accept = true, .audio_enabled = false};
    auto started = boost::asio::co_spawn(
        async_->context(),
        start_initial_session(runtime_.controller, options, [] { return std::optional<std::filesystem::path>(PYLK_STAND_IN); }),
        boost::asio::use_future);
    started.get();
    EXPECT_TRUE(session_running());
    auto snapshot = runtime_.controller.snapshot();
    EXPECT_EQ(std::tie(snapshot.relay_url, snapshot.read_only, snapshot.auto_accept, snapshot.audio_enabled),
              std::tie(options.relay_url, options.read_only, options.auto_accept, options.audio_enabled));

    // No streaming server to start: the controller shows the failure, the task only logs it.
    auto failed = boost::asio::co_spawn(
        async_->context(),
        start_initial_session(runtime_.controller, options,
                              [] { return std::optional<std::filesystem::path>("/nonexistent/pylk"); }),
        boost::asio::use_future);
    failed.get();
    EXPECT_FALSE(session_running());
    EXPECT_EQ(runtime_.controller.snapshot().phase, controller::SessionPhase::error);
}

}  // namespace
}  // namespace nimbra::app
