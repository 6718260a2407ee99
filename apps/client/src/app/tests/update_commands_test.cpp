// The client-update commands and tasks with a recording updater: what each publishes to the
// page, logs and installs, in local and control mode, and the start-up schedule on short
// injected periods.
#include "app/tests/app_fixture.h"
#include "app/tests/fake_worker.h"
#include "app/state_push.h"
#include "app/update_commands.h"

namespace nimbra::app {
namespace {

using test::eventually;
using test::FakeWorker;

AvailableUpdate update_to(std::string version, std::string notes = "Fehler behoben") {
    AvailableUpdate u;
    u.current_version = idle_update_state().current_version;
    u.version = std::move(version);
    u.notes = std::move(notes);
    u.filename = "Nimbra-Support";
    return u;
}

// Answers every check with the scripted outcome and records what it was asked.
struct RecordingUpdater {
    std::mutex mutex;
    common::Result<std::optional<AvailableUpdate>> outcome = std::optional<AvailableUpdate>();
    common::Result<void> install_outcome = common::make_error("Download fehlgeschlagen");
    std::vector<std::string> checked;    // relay URLs
    std::vector<std::string> installed;  // versions

    Updater updater() {
        Updater u;
        u.check_for_update =
            [this](std::string relay) -> boost::asio::awaitable<common::Result<std::optional<AvailableUpdate>>> {
            std::lock_guard lock(mutex);
            checked.push_back(relay);
            co_return outcome;
        };
        u.install_client_update = [this](shell::Shell*, AppRuntime,
                                         AvailableUpdate update) -> boost::asio::awaitable<common::Result<void>> {
            std::lock_guard lock(mutex);
            installed.push_back(update.version);
            co_return install_outcome;
        };
        return u;
    }
    void script(common::Result<std::optional<AvailableUpdate>> next) {
        std::lock_guard lock(mutex);
        outcome = std::move(next);
    }
    std::size_t checks() {
        std::lock_guard lock(mutex);
        return checked.size();
    }
    std::vector<std::string> installs() {
        std::lock_guard lock(mutex);
        return installed;
    }
};

class UpdateCommands : public test::AppFixture {
protected:
    UpdateCommands() { context_->updater = recorder_.updater(); }
    std::vector<std::string> phases() {
        std::vector<std::string> out;
        for (auto& [name, payload] : shell_.events())
            if (name == "update-state") out.push_back(payload["phase"]);
        return out;
    }
    std::optional<AvailableUpdate> pending() {
        auto slot = runtime_.pending_update->try_lock();
        return slot ? **slot : std::nullopt;
    }
    void set_pending(std::optional<AvailableUpdate> u) { **runtime_.pending_update->try_lock() = std::move(u); }
    std::vector<std::string> summaries() {
        std::vector<std::string> out;
        for (auto& entry : runtime_.controller.get_logs()) out.push_back(entry.summary);
        return out;
    }

    RecordingUpdater recorder_;
    test::ServiceDataFolder folder_;
};

TEST_F(UpdateCommands, CheckNowPublishesEachOutcome) {
    // During an installation the current state is answered and nothing is checked.
    runtime_.update_running->store(true);
    auto [busy_ok, busy] = call("check_update_now");
    EXPECT_TRUE(busy_ok);
    EXPECT_EQ(busy["phase"], "idle");
    EXPECT_EQ(recorder_.checks(), 0u);
    runtime_.update_running->store(false);

    // An update: "available" with its version; blank notes show as none.
    recorder_.script(std::optional<AvailableUpdate>(update_to("0.6.0", "  \n")));
    auto [found_ok, found] = call("check_update_now");
    EXPECT_TRUE(found_ok);
    EXPECT_EQ(found["phase"], "available");
    EXPECT_EQ(found["latest_version"], "0.6.0");
    EXPECT_EQ(found["notes"], nullptr);
    EXPECT_EQ(pending()->version, "0.6.0");

    // A failed check keeps the update found before, logs a warning and rejects the call.
    recorder_.script(common::make_error("Update-Server nicht erreichbar"));
    auto [failed_ok, failed] = call("check_update_now");
    EXPECT_FALSE(failed_ok);
    EXPECT_EQ(failed, "Update-Server nicht erreichbar");
    EXPECT_EQ(read_update_state(*runtime_.update_state).error,
              std::optional<std::string>("Update-Server nicht erreichbar"));
    EXPECT_EQ(pending()->version, "0.6.0");
    EXPECT_EQ(runtime_.controller.get_logs().front().level, controller::LogLevel::warn);
    EXPECT_EQ(runtime_.controller.get_logs().front().summary, "Update-Pr\u00fcfung fehlgeschlagen");

    // Nothing newer: "up_to_date", and the pending update is gone.
    recorder_.script(std::optional<AvailableUpdate>());
    EXPECT_EQ(call("check_update_now").second["phase"], "up_to_date");
    EXPECT_FALSE(pending());
    EXPECT_EQ(phases(),
              (std::vector<std::string>{"checking", "available", "checking", "error", "checking", "up_to_date"}));
    EXPECT_EQ(recorder_.checked, std::vector<std::string>(3, "wss://relay.invalid"));

    // Without an updater in the build the check says so through the same failure path.
    context_->updater = unbuilt_updater();
    EXPECT_EQ(call("check_update_now").second, "update check is not part of this build");
    EXPECT_EQ(phases().back(), "error");
}

TEST_F(UpdateCommands, InstallNowLocallyAndThroughTheWorker) {
    // Local, nothing pending and nothing newer: refused, nothing published.
    auto [none_ok, none] = call("install_update_now");
    EXPECT_FALSE(none_ok);
    EXPECT_EQ(none, std::string(no_newer_update));
    EXPECT_TRUE(phases().empty());

    // Local with a pending update: that one is installed, the installer's error answered.
    set_pending(update_to("0.7.0"));
    EXPECT_EQ(call("install_update_now").second, "Download fehlgeschlagen");
    EXPECT_EQ(recorder_.installs(), std::vector<std::string>{"0.7.0"});
    // Only the first call checked: a pending update is installed without another check.
    EXPECT_EQ(recorder_.checks(), 1u);

    // Control mode: the worker is asked; once it accepts, "installing" keeps what was shown.
    runtime_.control_mode->store(true);
    auto shown = idle_update_state();
    shown.phase = UpdatePhase::available;
    shown.latest_version = "0.7.0";
    shown.notes = "Neu";
    runtime_.update_state->store(shown);
    struct Case {
        std::string reply;  // "none": no endpoint file
        bool ok;
        std::string err;
    };
    const Case cases[] = {
        {test::reply_line(service_ipc::error_reply("Update l\u00e4uft bereits.")), false, "Update l\u00e4uft bereits."},
        {"none", false, "Service-IPC-Datei nicht gefunden"},
        {test::reply_line(service_ipc::state_reply(test::worker_snapshot())), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        std::optional<FakeWorker> worker;
        if (c.reply != "none") {
            worker.emplace(folder_.service_dir());
            worker->answer(c.reply);
        }
        auto [ok, value] = call("install_update_now");
        EXPECT_EQ(ok, c.ok) << value;
        if (!c.ok) {
            EXPECT_EQ(value, c.err);
        }
        if (worker) {
            EXPECT_EQ(worker->ops(), std::vector<std::string>{R"({"op":"trigger_update"})"});
        }
    }
    auto installing = read_update_state(*runtime_.update_state);
    EXPECT_EQ(installing.phase, UpdatePhase::installing);
    EXPECT_EQ(installing.progress_percent, 100);
    EXPECT_EQ(installing.latest_version, shown.latest_version);
    EXPECT_EQ(installing.notes, shown.notes);
    EXPECT_EQ(recorder_.installs().size(), 1u);
}

// Puts one trigger into the channel, as a session's tunnel does for the relay.
void trigger(boost::asio::io_context& context, const controller::UpdateTriggerSender& tx) {
    boost::asio::co_spawn(
        context,
        [](controller::UpdateTriggerSender s) -> boost::asio::awaitable<void> {
            controller::Unit unit;
            auto send = s.send(std::move(unit));
            co_await std::move(send);
        }(tx),
        boost::asio::use_future)
        .get();
}

TEST_F(UpdateCommands, TheRelaysRequestChecksAndInstallsOnlyInLocalModeWhenIdle) {
    const auto logs_before = summaries().size();
    // Ignored in control mode and during an installation: no log, no check. The task ends
    // once the channel's sender is gone and the queued trigger was taken.
    const std::function<void(bool)> ignoring[] = {[&](bool on) { runtime_.control_mode->store(on); },
                                                  [&](bool on) { runtime_.update_running->store(on); }};
    for (const auto& set : ignoring) {
        auto [ignored_tx, ignored_rx] = controller::make_update_trigger_channel();
        set(true);
        auto task =
            async::TaskHandle::spawn(async_->context().get_executor(),
                                     run_remote_update(&shell_, runtime_, recorder_.updater(), std::move(ignored_rx)));
        trigger(async_->context(), ignored_tx);
        ignored_tx = {};
        EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
        set(false);
    }
    EXPECT_EQ(recorder_.checks(), 0u);
    EXPECT_EQ(summaries().size(), logs_before);

    auto [tx, rx] = controller::make_update_trigger_channel();
    spawn(run_remote_update(&shell_, runtime_, recorder_.updater(), std::move(rx)));
    struct Case {
        common::Result<std::optional<AvailableUpdate>> outcome;
        std::vector<std::string> logged;  // newest first
    };
    const Case cases[] = {
        {std::optional<AvailableUpdate>(), {"Client ist bereits aktuell", "Fern-Update vom Support angefordert"}},
        {common::make_error("kaputt"),
         {"Fern-Update-Pr\u00fcfung fehlgeschlagen", "Fern-Update vom Support angefordert"}},
        {std::optional<AvailableUpdate>(update_to("0.8.0")), {"Fern-Update vom Support angefordert"}},
    };
    std::size_t expected_logs = logs_before;
    for (const auto& c : cases) {
        recorder_.script(c.outcome);
        trigger(async_->context(), tx);
        expected_logs += c.logged.size();
        ASSERT_TRUE(eventually([&] { return summaries().size() >= expected_logs; }));
        auto all = summaries();
        EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + c.logged.size()), c.logged);
    }
    EXPECT_TRUE(eventually([&] { return recorder_.installs() == std::vector<std::string>{"0.8.0"}; }));
    EXPECT_EQ(recorder_.checks(), 3u);
    EXPECT_EQ(pending()->version, "0.8.0");
    // The remote road publishes no state of its own.
    EXPECT_TRUE(phases().empty());
}

TEST_F(UpdateCommands, TheStartUpCheckAndThePeriodicChecks) {
    const StartupUpdateTiming fast{std::chrono::milliseconds(5), std::chrono::milliseconds(20)};
    struct Case {
        std::string what;
        std::optional<std::string> just_updated;
        bool control_mode;
        std::uint64_t viewers;
        bool auto_update;
        bool installs;  // tried at once, and then no periodic checks
    };
    const Case cases[] = {
        {"idle, automatic updates on", std::nullopt, false, 0, true, true},
        {"a supporter connected", std::nullopt, false, 1, true, false},
        {"control mode", std::nullopt, true, 0, true, false},
        {"automatic updates off", std::nullopt, false, 0, false, false},
        {"right after an update", "0.5.1", false, 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingUpdater recorder;
        recorder.script(std::optional<AvailableUpdate>(update_to("0.9.0")));
        runtime_.control_mode->store(c.control_mode);
        controller::set_active_viewers(runtime_.controller.state_tx, c.viewers);
        auto config = runtime_.config->read();
        config.auto_update = c.auto_update;
        runtime_.config->store(config);
        runtime_.update_state->store(idle_update_state());

        auto task =
            async::TaskHandle::spawn(async_->context().get_executor(),
                                     run_startup_update(&shell_, runtime_, recorder.updater(), c.just_updated, fast));
        if (c.installs) {
            EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
            EXPECT_EQ(recorder.installs(), std::vector<std::string>{"0.9.0"});
            EXPECT_EQ(recorder.checks(), 1u);
        } else {
            // The periodic checks go on and announce what they find, installing nothing.
            EXPECT_TRUE(eventually([&] { return recorder.checks() >= 3; }));
            EXPECT_FALSE(task.is_finished());
            EXPECT_TRUE(recorder.installs().empty());
            EXPECT_EQ(read_update_state(*runtime_.update_state).phase, UpdatePhase::available);
            EXPECT_EQ(read_update_state(*runtime_.update_state).latest_version, std::optional<std::string>("0.9.0"));
        }
        task.abort();
        EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
    }
}

TEST_F(UpdateCommands, AServiceUpdateIsFollowedUntilTheWorkersLogTellsItsOutcome) {
    runtime_.control_mode->store(true);
    // Shared with the poller, which runs on until the fixture ends: a local it referred to
    // would be gone by then.
    auto service = std::make_shared<std::atomic<win_service::ServiceState>>(win_service::ServiceState::running);
    FakeWorker worker(folder_.service_dir());
    worker.answer(test::reply_line(service_ipc::state_reply(test::worker_snapshot())));
    ServicePollSources sources;
    sources.service_state = [service] { return service->load(); };
    sources.period = std::chrono::milliseconds(10);
    sources.after_pass = [this](win_service::ServiceState status, bool answered) {
        return follow_service_update(&shell_, runtime_, status, answered);
    };
    spawn(poll_service_status(shell_, runtime_.control_mode, runtime_.controller, win_service::ServiceState::running,
                              sources));

    auto logs = [&](std::vector<std::pair<std::string, std::uint64_t>> entries) {
        service_ipc::reply::Logs reply;
        for (auto& [summary, ts] : entries) reply.entries.push_back({1, ts, controller::LogLevel::info, summary, {}});
        worker.answer("get_logs", test::reply_line(service_ipc::IpcReply{std::move(reply)}));
    };
    auto phase_becomes = [&](UpdatePhase phase) {
        return eventually([&] { return read_update_state(*runtime_.update_state).phase == phase; });
    };
    struct Case {
        std::string what;
        std::function<void(std::uint64_t since)> worker_says;
        UpdatePhase outcome;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"already current (an older outcome is not the answer)",
         [&](std::uint64_t since) {
             logs({{"Dienst ist bereits aktuell", since + 5},
                   {"Dienst-Update-Pr\u00fcfung fehlgeschlagen", since - 1000}});
         },
         UpdatePhase::up_to_date, std::nullopt},
        {"installation failed",
         [&](std::uint64_t since) {
             logs({{"Dienst-Update v0.9.0 konnte nicht installiert werden", since + 9},
                   {"Dienst-Update auf v0.9.0 fehlgeschlagen", since + 3}});
         },
         UpdatePhase::error, "Dienst-Update auf v0.9.0 fehlgeschlagen"},
        {"restarted replaced",
         [&](std::uint64_t) {
             logs({});
             service->store(win_service::ServiceState::stopping);
             EXPECT_TRUE(eventually([&] { return !runtime_.control_mode->load(); }));
             service->store(win_service::ServiceState::running);
         },
         UpdatePhase::idle, std::nullopt},
        {"nothing said in time",
         [&](std::uint64_t) {
             logs({{"Sitzung gestartet", runtime_.controller.now_ms() + 1}});
             std::lock_guard lock(runtime_.service_update->mutex);
             runtime_.service_update->give_up = std::chrono::steady_clock::now();
         },
         UpdatePhase::idle, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs({});
        auto [ok, value] = call("install_update_now");
        ASSERT_TRUE(ok) << value;
        EXPECT_EQ(read_update_state(*runtime_.update_state).phase, UpdatePhase::installing);
        std::uint64_t since = 0;
        {
            std::lock_guard lock(runtime_.service_update->mutex);
            since = *runtime_.service_update->since_ms;
        }
        c.worker_says(since);
        EXPECT_TRUE(phase_becomes(c.outcome));
        EXPECT_EQ(read_update_state(*runtime_.update_state).error, c.error);
        std::lock_guard lock(runtime_.service_update->mutex);
        EXPECT_FALSE(runtime_.service_update->since_ms);
    }
}

}  // namespace
}  // namespace nimbra::app
