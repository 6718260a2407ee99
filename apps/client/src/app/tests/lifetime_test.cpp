// The window application's ways out, against a shell that behaves like the real one: a
// close or exit request goes through the application's hooks on the UI thread (the test's
// thread here), a close that passes ends the last window and so the application.
#include "app/tests/app_fixture.h"
#include "app/window_app.h"

#include <condition_variable>
#include <deque>

namespace nimbra::app {
namespace {

class SimulatedShell final : public shell::Shell {
public:
    void attach(shell::ShellHooks hooks) { hooks_ = std::move(hooks); }

    // The window manager asks to close "main"; true when the close passed.
    bool close() {
        shell::Request request;
        hooks_.close_requested("main", request);
        if (request.prevented()) return false;
        window_open_ = false;
        exit_request(0);
        return true;
    }

    // Runs the requests that came from other threads until the run loop ends.
    std::optional<int> run_until_quit() {
        std::unique_lock lock(mutex_);
        while (!exit_code_) {
            if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !queue_.empty(); }))
                return std::nullopt;
            int code = queue_.front();
            queue_.pop_front();
            lock.unlock();
            exit_request(code);
            lock.lock();
        }
        return exit_code_;
    }

    void emit(std::string_view event, const nlohmann::json& payload) override { recorded.emit(event, payload); }
    void request_exit(int code) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(code);
        changed_.notify_all();
    }
    void show_window(std::string_view label) override { recorded.show_window(label); }
    void set_tray_tooltip(std::string tooltip) override { recorded.set_tray_tooltip(std::move(tooltip)); }
    void post(std::function<void()> task) override { task(); }
    common::Result<void> create_tray(const shell::TraySpec& spec) override { return recorded.create_tray(spec); }

    int prevented_exits() const { return prevented_exits_; }
    bool window_open() const { return window_open_; }
    // What the window and the tray were asked.
    test::RecordingShell recorded;

private:
    void exit_request(int code) {
        if (exit_code_) return;
        shell::Request request;
        hooks_.exit_requested(code, request);
        if (request.prevented()) {
            ++prevented_exits_;
            return;
        }
        hooks_.exiting(code);
        std::lock_guard lock(mutex_);
        exit_code_ = code;
    }

    shell::ShellHooks hooks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<int> queue_;
    std::optional<int> exit_code_;
    bool window_open_ = true;
    int prevented_exits_ = 0;
};

class WindowLifetime : public test::AppFixture {
protected:
    ~WindowLifetime() override {
        shut_down();
        window_.reset();
    }

    // Without `service_state` the window starts none of its background tasks.
    void open(bool control_mode, std::function<win_service::ServiceState()> service_state = {}) {
        runtime_.control_mode->store(control_mode);
        StartupPlan plan;
        plan.control_mode = control_mode;
        plan.service_state = service_state ? service_state() : win_service::ServiceState::not_installed;
        plan.relay_url = "wss://relay.invalid/support";
        plan.auto_accept = true;
        auto [tx, rx] = controller::make_update_trigger_channel();
        runtime_.controller.set_update_trigger(std::move(tx));
        window_ = std::make_unique<WindowApp>(plan, runtime_, std::move(rx), async_->context(),
                                              blocking_.get_executor(), context_->services);
        window_->fatal = [this](const std::string& error) { fatal_.push_back(error); };
        window_->tasks.enabled = static_cast<bool>(service_state);
        if (service_state) window_->tasks.service_state = std::move(service_state);
        window_->tasks.update_timing.first_check = std::chrono::milliseconds(10);
        window_->commands()->updater = context_->updater;
        shell_sim_.attach(window_->hooks());
        window_->setup_app(shell_sim_);
    }

    std::vector<std::string> fatal_;

    SimulatedShell shell_sim_;
    std::unique_ptr<WindowApp> window_;
};

TEST_F(WindowLifetime, SetupMakesTheTrayWithItsTwoItems) {
    open(false);
    auto trays = shell_sim_.recorded.trays();
    ASSERT_EQ(trays.size(), 1u);
    const auto& tray = trays[0];
    EXPECT_EQ(tray.id, "main-tray");
    EXPECT_EQ(tray.tooltip, "Nimbra Support");
    ASSERT_EQ(tray.items.size(), 2u);
    EXPECT_EQ(tray.items[0].id, "show");
    EXPECT_EQ(tray.items[0].label, "Fenster anzeigen");
    EXPECT_EQ(tray.items[1].id, "quit");
    EXPECT_EQ(tray.items[1].label, "Fenster schlie\u00dfen");
    EXPECT_EQ(tray.activate_item, "show");
    EXPECT_TRUE(fatal_.empty());

    window_->handle_tray_item("show");
    window_->handle_tray_item("other");
    EXPECT_EQ(shell_sim_.recorded.shown(), std::vector<std::string>{"main"});
    EXPECT_FALSE(runtime_.exit_requested->load());
}

TEST_F(WindowLifetime, ATrayThatCannotBeMadeEndsTheStartWithItsErrorAndStartsNoTask) {
    shell_sim_.recorded.fail_trays("no tray");
    open(false);
    EXPECT_EQ(fatal_, std::vector<std::string>{"no tray"});
    // The process ends right there: no orderly exit was started.
    EXPECT_FALSE(runtime_.exit_requested->load());
}

TEST_F(WindowLifetime, ACloseInLocalModeStopsTheSessionForGoodThenExits) {
    start_session(false);
    runtime_.controller.push_chat(controller::ChatMessage{"m1", "supporter", "S", "hallo", 1}, true);
    open(false);
    EXPECT_FALSE(shell_sim_.close());
    EXPECT_TRUE(runtime_.exit_requested->load());
    EXPECT_EQ(shell_sim_.run_until_quit(), 0);
    EXPECT_EQ(tunnel_.stop_reasons(), std::vector<int>{1});
    EXPECT_FALSE(session_running());
    EXPECT_TRUE(runtime_.controller.get_chat().empty());
}

TEST_F(WindowLifetime, TwoQuickClosesTheSecondPassesAndTheSessionStopsOnce) {
    start_session(false);
    open(false);
    EXPECT_FALSE(shell_sim_.close());
    EXPECT_TRUE(shell_sim_.close());
    EXPECT_FALSE(shell_sim_.window_open());
    EXPECT_EQ(shell_sim_.run_until_quit(), 0);
    EXPECT_EQ(tunnel_.stop_reasons(), std::vector<int>{1});
    EXPECT_FALSE(session_running());
}

TEST_F(WindowLifetime, TrayQuitInControlModeExitsWithoutTouchingTheSession) {
    start_session(false);
    open(true);
    window_->handle_tray_item("quit");
    EXPECT_EQ(shell_sim_.run_until_quit(), 0);
    EXPECT_TRUE(runtime_.exit_requested->load());
    EXPECT_TRUE(session_running());
    EXPECT_TRUE(tunnel_.stop_reasons().empty());
}

TEST_F(WindowLifetime, AnExitRequestedElsewhereTakesTheSameWayOnce) {
    start_session(false);
    open(false);
    shell_sim_.request_exit(0);  // say, the framework's own exit
    EXPECT_EQ(shell_sim_.run_until_quit(), 0);
    EXPECT_EQ(shell_sim_.prevented_exits(), 1);
    EXPECT_EQ(tunnel_.stop_reasons(), std::vector<int>{1});
}

TEST_F(WindowLifetime, CloseWindowOnlyPassesStraightThroughAndTheFinalExitStopsTheLocalSession) {
    for (bool control : {false, true}) {
        SCOPED_TRACE(control ? "control mode" : "local mode");
        start_session(false);
        runtime_.exit_requested->store(false);
        SimulatedShell fresh;
        window_.reset();
        runtime_.control_mode->store(control);
        StartupPlan plan;
        plan.control_mode = control;
        auto [tx, rx] = controller::make_update_trigger_channel();
        window_ = std::make_unique<WindowApp>(plan, runtime_, std::move(rx), async_->context(),
                                              blocking_.get_executor(), context_->services);
        window_->tasks.enabled = false;
        fresh.attach(window_->hooks());
        window_->setup_app(fresh);
        test::Answer answer;
        auto call = test::invocation("close_window_only", nlohmann::json::object(), answer);
        ASSERT_TRUE(window_->hooks().invoke(call));
        EXPECT_EQ(fresh.run_until_quit(), 0);
        EXPECT_EQ(fresh.prevented_exits(), 0);
        EXPECT_EQ(session_running(), control);
    }
    EXPECT_EQ(tunnel_.stop_reasons(), std::vector<int>{1});
}

bool has_event(SimulatedShell& shell, std::string_view name, const nlohmann::json& payload) {
    for (const auto& [event, value] : shell.recorded.events())
        if (event == name && value == payload) return true;
    return false;
}

bool has_event_named(SimulatedShell& shell, std::string_view name) {
    for (const auto& [event, value] : shell.recorded.events())
        if (event == name) return true;
    return false;
}

bool has_log(const controller::SessionController& controller, std::string_view summary) {
    for (const auto& entry : controller.get_logs())
        if (entry.summary == summary) return true;
    return false;
}

TEST_F(WindowLifetime, ALocalWindowRunsItsTasksAndTheCloseEndsThemAndItsSessionForGood) {
    auto checked = std::make_shared<std::atomic<int>>(0);
    context_->updater.check_for_update =
        [checked](std::string) -> boost::asio::awaitable<common::Result<std::optional<AvailableUpdate>>> {
        ++*checked;
        AvailableUpdate update;
        update.version = "0.9.0";
        co_return std::optional<AvailableUpdate>(update);
    };
    auto config = runtime_.config->read();
    config.auto_update = false;
    runtime_.config->store(config);
    open(false, [] { return win_service::ServiceState::not_installed; });
    // The initial session, with the start-up values.
    ASSERT_TRUE(test::eventually([&] { return tunnel_.running(); }));
    EXPECT_EQ(tunnel_.sessions(), 1);
    auto snapshot = runtime_.controller.snapshot();
    EXPECT_EQ(snapshot.relay_url, "wss://relay.invalid/support");
    EXPECT_TRUE(snapshot.auto_accept);
    // Its state reaches the page and the tray.
    EXPECT_TRUE(test::eventually([&] {
        auto now = runtime_.controller.snapshot();
        auto tips = shell_sim_.recorded.tooltips();
        return now.phase != controller::SessionPhase::idle && !tips.empty() && tips.back() == tray_title(now) &&
               has_event_named(shell_sim_, "session-state");
    }));
    // The start-up check ran and shows what it found ...
    EXPECT_TRUE(test::eventually([&] {
        auto state = runtime_.update_state->read();
        return state.phase == UpdatePhase::available && state.latest_version == std::optional<std::string>("0.9.0");
    }));
    // ... and the relay's request reaches the remote-update task, which checks again.
    const int before = checked->load();
    runtime_.controller.trigger_update();
    EXPECT_TRUE(test::eventually([&] {
        return has_log(runtime_.controller, "Fern-Update vom Support angefordert") && checked->load() > before;
    }));

    EXPECT_FALSE(shell_sim_.close());
    EXPECT_EQ(shell_sim_.run_until_quit(), 0);
    EXPECT_EQ(tunnel_.stop_reasons(), std::vector<int>{1});
    EXPECT_FALSE(session_running());
    EXPECT_EQ(tunnel_.sessions(), 1);

    // No task is left that would use the window or the controller's watch once the window
    // is gone (ASan would see a task that outlives it).
    window_.reset();
    runtime_.controller.clear_logs();
    runtime_.controller.trigger_update();
    EXPECT_FALSE(has_log(runtime_.controller, "Fern-Update vom Support angefordert"));
}

TEST_F(WindowLifetime, AControlWindowStartsNoSessionAndFallsBackToLocalModeWhenTheServiceStops) {
    auto service = std::make_shared<std::atomic<win_service::ServiceState>>(win_service::ServiceState::running);
    open(true, [service] { return service->load(); });
    EXPECT_TRUE(runtime_.control_mode->load());
    service->store(win_service::ServiceState::stopped);
    EXPECT_TRUE(test::eventually(
        [&] { return !runtime_.control_mode->load() && has_event(shell_sim_, "service-status", "stopped"); }));
    // Switching control mode off starts nothing.
    EXPECT_EQ(tunnel_.sessions(), 0);
    EXPECT_FALSE(session_running());

    window_->handle_tray_item("quit");
    EXPECT_EQ(shell_sim_.run_until_quit(), 0);
    EXPECT_EQ(tunnel_.sessions(), 0);
}

}  // namespace
}  // namespace nimbra::app
