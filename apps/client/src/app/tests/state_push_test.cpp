// The tasks that push the state to the page: the window's own controller in local mode, the
// service's state and the worker's session (over loopback) in control mode.
#include "app/state_push.h"
#include "app/tests/app_fixture.h"
#include "app/tests/fake_worker.h"
#include "app/window_app.h"
#include "config/config.h"
#include "controller/forms.h"
#include "support/build_file.h"

#include <fstream>
#include <sstream>

namespace nimbra::app {
namespace {

using test::eventually;
using test::FakeWorker;
using win_service::ServiceState;

nlohmann::json snapshot_json(const controller::SessionSnapshot& s) {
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
    EXPECT_EQ(session_state(1), snapshot_json(runtime_.controller.snapshot()));
    EXPECT_TRUE(tooltip_becomes(tray_title(runtime_.controller.snapshot())));

    struct Step {
        std::string what;
        std::function<void()> change;
        std::size_t shown;  // times the window was brought forward so far
    };
    const Step steps[] = {
        {"a request",
         [&] {
             controller::set_pending_request(tx, {"q-1", "Eva", ""});
         },
         1},
        {"the same request again", [&] { controller::set_active_viewers(tx, 1); }, 1},
        {"another request",
         [&] {
             controller::set_pending_request(tx, {"q-2", "Eva", ""});
         },
         2},
        {"the request gone", [&] { controller::clear_pending_request(tx); }, 2},
        {"the same id back",
         [&] {
             controller::set_pending_request(tx, {"q-2", "Eva", ""});
         },
         3},
        {"elevation asked", [&] { controller::mark_elevation_requested(tx); }, 4},
        {"elevation still asked", [&] { controller::set_active_viewers(tx, 2); }, 4},
    };
    std::size_t events = 1;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_EQ(session_state(++events), snapshot_json(runtime_.controller.snapshot()));
        EXPECT_EQ(shell_.shown(), std::vector<std::string>(step.shown, "main"));
    }
}

// The page gets one event at a time: changes that come while the main thread has not yet
// passed the previous event are folded into the next one, which carries the final state.
TEST_F(StatePush, ABurstOfChangesGivesFewEventsTheLastWithTheFinalState) {
    auto& tx = runtime_.controller.state_tx;
    spawn(push_session_state(shell_, runtime_.controller.subscribe_snapshots(), runtime_.control_mode));
    session_state(1);
    int viewers = 0;
    // Between two cases the task waits for a change with nothing on its way: the marker
    // after each event (one tooltip each) was posted and has run.
    auto settled = [&] {
        return eventually([&] { return shell_.posts() == shell_.tooltips().size() && shell_.held() == 0; });
    };

    // The page's calls come some way apart, each changing the state: far enough for the task
    // to send every change as it comes, were it not held back.
    enum class MainThread { free, held, busy };
    struct Case {
        std::string what;
        MainThread main_thread;
        int changes;
        std::size_t most_events;
    };
    constexpr int pass_every = 10;  // a busy main thread gets through its queue after this many changes
    const Case cases[] = {
        {"a lone change, the main thread free", MainThread::free, 1, 1},
        {"a lone change, the main thread held", MainThread::held, 1, 1},
        {"1000 changes while the main thread is held", MainThread::held, 1000, 2},
        {"1000 changes, the main thread passing its queue now and then", MainThread::busy, 1000, 1000 / pass_every + 2},
        {"1000 changes, the main thread free", MainThread::free, 1000, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(settled());
        shell_.clear();
        if (c.main_thread != MainThread::free) shell_.hold_posts();
        for (int i = 1; i <= c.changes; ++i) {
            controller::set_active_viewers(tx, ++viewers);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (c.main_thread == MainThread::busy && i % pass_every == 0) shell_.run_held();
        }
        if (c.changes == 1) {
            // A lone change goes out at once, without waiting for anything else.
            EXPECT_TRUE(eventually([&] { return !pushed(session_state_event).empty(); }));
        }
        shell_.release();

        auto final_state = snapshot_json(runtime_.controller.snapshot());
        EXPECT_EQ(final_state["active_viewers"], viewers);
        EXPECT_TRUE(eventually([&] {
            auto events = pushed(session_state_event);
            return !events.empty() && events.back() == final_state;
        }));
        auto events = pushed(session_state_event);
        EXPECT_LE(events.size(), c.most_events);
        // Never a second event while the one before is still on its way.
        for (auto held : shell_.held_at_emits()) EXPECT_EQ(held, 0u);
        // The states shown only grow: no older state comes after a newer one.
        for (std::size_t i = 1; i < events.size(); ++i)
            EXPECT_LT(events[i - 1]["active_viewers"], events[i]["active_viewers"]);
    }
}

// The window's exit ends the task while the main thread has not passed its event (it may
// never do so again); the marker that runs afterwards finds nothing to wake.
TEST_F(StatePush, EndingTheTaskWithAnEventUndeliveredDoesNotHang) {
    shell_.hold_posts();
    spawn(push_session_state(shell_, runtime_.controller.subscribe_snapshots(), runtime_.control_mode));
    EXPECT_TRUE(eventually([&] { return pushed(session_state_event).size() == 1 && shell_.held() >= 1; }));
    controller::set_active_viewers(runtime_.controller.state_tx, 3);
    shut_down();  // aborts the task and waits for its end
    EXPECT_EQ(pushed(session_state_event).size(), 1u);
    EXPECT_GE(shell_.run_held(), 1u);
    EXPECT_EQ(pushed(session_state_event).size(), 1u);
}

TEST_F(StatePush, ServiceStartingSwitchesToTheWorkerAndItsEndBackToTheWindowsOwnState) {
    start_session(false);
    // Shared with the poller, which runs on until the fixture ends: a local it referred to
    // would be gone by then.
    auto service = std::make_shared<std::atomic<ServiceState>>(ServiceState::stopped);
    ServicePollSources sources;
    sources.service_state = [service] { return service->load(); };
    sources.period = std::chrono::milliseconds(10);

    auto worker_state = test::worker_snapshot();
    worker_state.pending_request = controller::PendingSessionRequest{"w-1", "Eva", ""};
    FakeWorker worker(folder_.service_dir());
    worker.answer(test::reply_line(service_ipc::state_reply(worker_state)));

    spawn(poll_service_status(shell_, runtime_.control_mode, runtime_.controller, ServiceState::stopped, sources));
    // The start value is not reported again; local mode asks nobody.
    EXPECT_TRUE(eventually([&] { return pushed(service_status_event).empty() && session_running(); }));
    EXPECT_EQ(worker.connections(), 0u);

    service->store(ServiceState::starting);
    EXPECT_TRUE(eventually([&] { return pushed(session_state_event).size() >= 3; }));
    EXPECT_TRUE(runtime_.control_mode->load());
    EXPECT_FALSE(session_running());
    EXPECT_EQ(tunnel_.stop_reasons(), std::vector<int>{2});
    EXPECT_EQ(pushed(session_state_event).back(), snapshot_json(worker_state));
    EXPECT_TRUE(tooltip_becomes(tray_title(worker_state)));
    // The worker's request brings the window forward once, however often it is seen.
    EXPECT_EQ(shell_.shown(), std::vector<std::string>{"main"});

    service->store(ServiceState::running);
    service->store(ServiceState::stopped);
    EXPECT_TRUE(eventually([&] { return !runtime_.control_mode->load(); }));
    // The window's own state replaces the worker's at once.
    EXPECT_TRUE(eventually(
        [&] { return pushed(session_state_event).back() == snapshot_json(runtime_.controller.snapshot()); }));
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

// The service the window steered ends: the window's configuration and its idle controller are
// the user's own again (config.json with the command line over it, as a local start takes
// them), not the service's with its relay and auto-accept, and the next local session runs
// with them. config.json is only read.
TEST_F(StatePush, TheServicesEndGivesTheWindowTheUsersOwnSettingsBack) {
    const std::filesystem::path user_file = *config::user_config_path();
    std::filesystem::create_directories(user_file.parent_path());
    const std::string user_text =
        R"({"relay_url": "wss://own.example", "auto_accept": false, "default_allow_control": false,)"
        R"( "audio_enabled": false, "auto_update": true, "autostart": false})";
    std::ofstream(user_file) << user_text;
    auto file_text = [&] {
        std::ifstream in(user_file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    CliOptions options;
    options.auto_update = false;
    StartupSources sources;
    sources.load_user_config = [] { return config::load_user_config(); };
    sources.resolve_relay_url = [] { return std::string("wss://default.example"); };
    auto local_settings = [options, sources] { return plan_local_settings(options, sources); };

    config::ClientConfig service_config;
    service_config.relay_url = "wss://worker.example";
    service_config.auto_accept = true;
    service_config.default_allow_control = true;
    FakeWorker worker(folder_.service_dir());
    worker.answer(test::reply_line(service_ipc::state_reply(test::worker_snapshot())));
    worker.answer("get_config", test::reply_line(service_ipc::IpcReply{service_ipc::reply::Config{service_config}}));

    // Shared with the poller, which runs on until the fixture ends: a local it referred to
    // would be gone by then.
    auto service = std::make_shared<std::atomic<ServiceState>>(ServiceState::running);
    spawn(poll_service_for_window(
        &shell_, runtime_, ServiceState::stopped, [service] { return service->load(); }, local_settings));
    ASSERT_TRUE(eventually([&] { return runtime_.control_mode->load(); }));
    // While the service runs, the configuration is the service's.
    EXPECT_EQ(call("get_config"),
              std::pair(true, nlohmann::json::parse(config::client_config_json_body(service_config))));
    EXPECT_EQ(config::client_config_json_body(runtime_.config->read()),
              config::client_config_json_body(service_config));

    const std::size_t shown_before = pushed(session_state_event).size();
    service->store(ServiceState::stopped);
    ASSERT_TRUE(eventually([&] { return !runtime_.control_mode->load(); }));
    // The window's own state follows once the user's settings are back; a worker's state the
    // last poll brought may come between.
    ASSERT_TRUE(eventually([&] {
        auto events = pushed(session_state_event);
        return events.size() > shown_before && events.back()["relay_url"] == "wss://own.example";
    }));

    config::ClientConfig users = config::load_config_file(user_file);
    users.auto_update = false;  // the command line's value over the file's
    EXPECT_EQ(call("get_config"), std::pair(true, nlohmann::json::parse(config::client_config_json_body(users))));
    EXPECT_EQ(runtime_.config->read().auto_accept, false);
    // The window's own state, shown at once, carries the user's relay and choices.
    auto own = runtime_.controller.snapshot();
    EXPECT_EQ(std::tie(own.relay_url, own.read_only, own.auto_accept, own.audio_enabled),
              std::tuple("wss://own.example", true, false, false));
    EXPECT_EQ(pushed(session_state_event).back(), snapshot_json(own));
    EXPECT_EQ(file_text(), user_text);

    // The next local start, as the page makes it from the state shown, asks before admitting.
    auto [started, state] = call("start_session", {{"relayUrl", own.relay_url}, {"readOnly", own.read_only}});
    ASSERT_TRUE(started) << state;
    EXPECT_EQ(state["relay_url"], "wss://own.example");
    EXPECT_EQ(state["auto_accept"], false);
    EXPECT_EQ(state["audio_enabled"], false);
    EXPECT_EQ(file_text(), user_text);
}

TEST_F(StatePush, TheInitialSessionStartsOnceAndAFailureIsOnlyLogged) {
    const controller::SessionStartOptions options{.relay_url = "wss://relay.invalid/support",
                                                  .pylk_bin = std::nullopt,
                                                  .read_only = true,
                                                  .auto_accept = true,
                                                  .audio_enabled = false};
    auto started =
        boost::asio::co_spawn(async_->context(),
                              start_initial_session(runtime_.controller, options,
                                                    [] { return std::optional<std::filesystem::path>(PYLK_STAND_IN); }),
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
