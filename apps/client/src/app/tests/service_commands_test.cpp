// The service commands through the command table: a scripted service state, a recording
// elevated relaunch and operation, the window's real controller (pylk stand-in, scripted
// tunnel) and a worker stand-in on loopback for the session state in control mode.
#include "app/tests/app_fixture.h"
#include "app/tests/fake_worker.h"
#include "app/relay.h"
#include "config/config.h"
#include "controller/forms.h"

#include <atomic>
#include <deque>

namespace nimbra::app {
namespace {

using test::eventually;
using test::FakeWorker;
using win_service::ServiceState;

class ServiceCommands : public test::AppFixture {
protected:
    ServiceCommands() {
        auto& service = context_->services.service;
        service.service_state = [this] {
            std::lock_guard lock(mutex_);
            ++reads_;
            if (states_.size() > 1) {
                auto next = states_.front();
                states_.pop_front();
                return next;
            }
            return states_.front();
        };
        service.is_elevated = [this] { return elevated_.load(); };
        service.relaunch_elevated = [this](std::string_view option, const std::vector<std::string>& args) {
            std::lock_guard lock(mutex_);
            relaunches_.push_back({std::string(option), args});
            session_running_at_call_ = tunnel_.running();
            if (relaunch_throws_) throw std::runtime_error("pool gone");
            return relaunch_result_;
        };
        service.operation = [this](std::string_view action, const config::ClientConfig& config) {
            std::lock_guard lock(mutex_);
            operations_.push_back({std::string(action), config});
            session_running_at_call_ = tunnel_.running();
            return operation_result_;
        };
        service.poll_interval = std::chrono::milliseconds(1);
    }
    void script(std::deque<ServiceState> states) {
        std::lock_guard lock(mutex_);
        states_ = std::move(states);
    }
    int reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (const auto& [name, payload] : shell_.events()) names.push_back(name);
        return names;
    }

    test::ServiceDataFolder folder_;
    std::mutex mutex_;
    std::deque<ServiceState> states_{ServiceState::not_installed};
    int reads_ = 0;
    std::atomic<bool> elevated_{false};
    std::vector<std::pair<std::string, std::vector<std::string>>> relaunches_;
    std::vector<std::pair<std::string, config::ClientConfig>> operations_;
    common::Result<void> relaunch_result_;
    common::Result<void> operation_result_;
    bool relaunch_throws_ = false;
    bool session_running_at_call_ = false;
};

TEST_F(ServiceCommands, GetServiceStatusAnswersTheStateAtOnce) {
    for (auto [state, word] :
         {std::pair{ServiceState::not_installed, "not_installed"}, std::pair{ServiceState::running, "running"},
          std::pair{ServiceState::stopping, "stopping"}}) {
        script({state});
        EXPECT_EQ(call("get_service_status"), std::pair(true, nlohmann::json(word)));
    }
}

TEST_F(ServiceCommands, AnActionNotInTheTableIsRefusedAsReceived) {
    start_session(false);
    for (std::string action : {"Install", " stop", "stop ", "restart", ""}) {
        EXPECT_EQ(call("service_action", {{"action", action}}),
                  std::pair(false, nlohmann::json("Unbekannte Dienst-Aktion: " + action)));
    }
    EXPECT_TRUE(relaunches_.empty());
    EXPECT_EQ(reads(), 0);
    EXPECT_TRUE(session_running());
    EXPECT_TRUE(shell_.events().empty());
}

TEST_F(ServiceCommands, StopWithoutRightsRelaunchesAndPollsUntilStopped) {
    runtime_.control_mode->store(true);
    script({ServiceState::running, ServiceState::stopping, ServiceState::stopping, ServiceState::stopped});
    EXPECT_EQ(call("service_action", {{"action", "stop"}}), std::pair(true, nlohmann::json("stopped")));
    ASSERT_EQ(relaunches_.size(), 1u);
    EXPECT_EQ(relaunches_[0].first, "--stop-service");
    EXPECT_TRUE(relaunches_[0].second.empty());
    EXPECT_EQ(reads(), 5);  // four polls, the last one the expected state, then the answer's
    EXPECT_FALSE(runtime_.control_mode->load());
    EXPECT_EQ(shell_.events(), (std::vector<std::pair<std::string, nlohmann::json>>{{"service-status", "stopped"}}));
}

TEST_F(ServiceCommands, InstallWithoutRightsHandsTheSessionOverOnlyOnceTheElevatedCopyRuns) {
    FakeWorker worker(folder_.service_dir());
    worker.answer(test::reply_line(service_ipc::state_reply(test::worker_snapshot())));
    start_session(false);
    config::ClientConfig config;
    config.default_allow_control = true;
    runtime_.config->store(config);
    script({ServiceState::stopped, ServiceState::starting, ServiceState::running});
    EXPECT_EQ(call("service_action", {{"action", "install"}}), std::pair(true, nlohmann::json("running")));
    ASSERT_EQ(relaunches_.size(), 1u);
    EXPECT_EQ(relaunches_[0].first, "--install-service");
    EXPECT_EQ(relaunches_[0].second, build_service_args(config, "wss://relay.invalid/support"));
    EXPECT_TRUE(session_running_at_call_);
    EXPECT_FALSE(session_running());
    EXPECT_EQ(tunnel_.stop_reasons(), std::vector<int>{2});
    EXPECT_TRUE(runtime_.control_mode->load());
    EXPECT_EQ(event_names(), (std::vector<std::string>{"service-status", "session-state"}));
    EXPECT_EQ(shell_.events()[0].second, "running");
    EXPECT_EQ(shell_.events()[1].second,
              nlohmann::json::parse(*controller::snapshot_json_body(test::worker_snapshot())));
    EXPECT_EQ(worker.ops(), std::vector<std::string>{R"({"op":"get_state"})"});
}

TEST_F(ServiceCommands, ADeclinedPromptLeavesTheSessionRunningAndNothingElseChanged) {
    start_session(false);
    relaunch_result_ = common::make_error("Administrator-Best\u00e4tigung (UAC) wurde abgebrochen.");
    EXPECT_EQ(call("service_action", {{"action", "install"}}),
              std::pair(false, nlohmann::json("Administrator-Best\u00e4tigung (UAC) wurde abgebrochen.")));
    EXPECT_TRUE(session_running());
    EXPECT_TRUE(tunnel_.stop_reasons().empty());
    EXPECT_FALSE(runtime_.control_mode->load());
    EXPECT_EQ(reads(), 0);
    EXPECT_TRUE(shell_.events().empty());
}

TEST_F(ServiceCommands, AServiceThatDoesNotComeUpIsAnsweredWithTheStateSeenAfter48Reads) {
    script({ServiceState::starting});
    EXPECT_EQ(call("service_action", {{"action", "start"}}), std::pair(true, nlohmann::json("starting")));
    EXPECT_EQ(reads(), 49);
    EXPECT_TRUE(runtime_.control_mode->load());
    // No worker answers: no session state, no error.
    EXPECT_EQ(event_names(), std::vector<std::string>{"service-status"});
}

TEST_F(ServiceCommands, UninstallInControlModeEndsControlModeAndStartsNoSession) {
    runtime_.control_mode->store(true);
    script({ServiceState::running, ServiceState::not_installed});
    EXPECT_EQ(call("service_action", {{"action", "uninstall"}}), std::pair(true, nlohmann::json("not_installed")));
    EXPECT_EQ(relaunches_[0].first, "--uninstall-service");
    EXPECT_FALSE(runtime_.control_mode->load());
    EXPECT_EQ(tunnel_.sessions(), 0);
    EXPECT_EQ(event_names(), std::vector<std::string>{"service-status"});
}

// An action of the page that ends control mode gives the window the user's own settings back,
// as the poller does when it sees the service's end; any other action leaves them alone.
TEST_F(ServiceCommands, AnActionThatEndsControlModeGivesTheWindowTheUsersOwnSettingsBack) {
    config::ClientConfig users;
    users.relay_url = "wss://own.example";
    users.audio_enabled = false;
    ASSERT_TRUE(config::save_user_config(users));
    int loads = 0;
    context_->services.local_settings = [&loads] {
        ++loads;
        StartupSources sources;
        sources.load_user_config = [] { return config::load_user_config(); };
        sources.resolve_relay_url = [] { return std::string("wss://default.example"); };
        return plan_local_settings(CliOptions{}, sources);
    };
    config::ClientConfig service_config;
    service_config.relay_url = "wss://worker.example";
    service_config.auto_accept = true;
    struct Case {
        std::string action;
        bool control_mode;
        std::deque<ServiceState> states;
        bool back_to_users;
    };
    const Case cases[] = {
        {"stop", true, {ServiceState::running, ServiceState::stopped}, true},
        {"uninstall", true, {ServiceState::running, ServiceState::not_installed}, true},
        {"start", true, {ServiceState::running}, false},
        {"stop", false, {ServiceState::stopped}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action + (c.control_mode ? " in control mode" : " in local mode"));
        loads = 0;
        runtime_.config->store(service_config);
        runtime_.controller.state_tx.send_modify([](controller::SessionSnapshot& s) {
            s.relay_url = "wss://worker.example";
            s.auto_accept = true;
        });
        runtime_.control_mode->store(c.control_mode);
        script(c.states);
        EXPECT_TRUE(call("service_action", {{"action", c.action}}).first);
        EXPECT_EQ(loads, c.back_to_users ? 1 : 0);
        EXPECT_EQ(config::client_config_json_body(runtime_.config->read()),
                  config::client_config_json_body(c.back_to_users ? users : service_config));
        auto own = runtime_.controller.snapshot();
        EXPECT_EQ(own.relay_url, c.back_to_users ? "wss://own.example" : "wss://worker.example");
        EXPECT_EQ(own.auto_accept, !c.back_to_users);
    }
    EXPECT_EQ(config::load_user_config(), users);
    EXPECT_EQ(tunnel_.sessions(), 0);
}

TEST_F(ServiceCommands, ElevatedTheOperationRunsWithTheSessionsRelayAndNoPolling) {
    elevated_ = true;
    start_session(true);
    config::ClientConfig config;
    config.relay_url = "  ";
    config.autostart = true;
    runtime_.config->store(config);
    script({ServiceState::running});
    EXPECT_EQ(call("service_action", {{"action", "install"}}), std::pair(true, nlohmann::json("running")));
    ASSERT_EQ(operations_.size(), 1u);
    EXPECT_EQ(operations_[0].first, "install");
    EXPECT_EQ(operations_[0].second.relay_url, std::optional<std::string>("wss://relay.invalid/support"));
    EXPECT_FALSE(operations_[0].second.autostart);
    EXPECT_FALSE(session_running_at_call_);  // handed over before the operation
    EXPECT_EQ(reads(), 1);
    EXPECT_TRUE(relaunches_.empty());
    EXPECT_TRUE(runtime_.control_mode->load());
}

TEST_F(ServiceCommands, ElevatedAFailedOperationStartsTheSessionAgainAsItRan) {
    elevated_ = true;
    start_session(true);
    const auto before = runtime_.controller.snapshot();
    operation_result_ = common::make_error("Windows-Dienst konnte nicht angelegt werden (Fehler 5)");
    EXPECT_EQ(call("service_action", {{"action", "start"}}),
              std::pair(false, nlohmann::json("Windows-Dienst konnte nicht angelegt werden (Fehler 5)")));
    ASSERT_TRUE(eventually([&] { return session_running(); }));
    EXPECT_EQ(tunnel_.sessions(), 2);
    EXPECT_EQ(tunnel_.stop_reasons(), std::vector<int>{2});
    auto after = runtime_.controller.snapshot();
    EXPECT_EQ(after.relay_url, before.relay_url);
    EXPECT_EQ(after.read_only, before.read_only);
    EXPECT_EQ(after.auto_accept, before.auto_accept);
    EXPECT_EQ(after.audio_enabled, before.audio_enabled);
    EXPECT_FALSE(runtime_.control_mode->load());
    EXPECT_TRUE(shell_.events().empty());
}

TEST_F(ServiceCommands, AFailedOperationWithoutASessionStartsNone) {
    elevated_ = true;
    operation_result_ = common::make_error("Administrator-Rechte erforderlich, um den Windows-Dienst zu installieren.");
    EXPECT_EQ(call("service_action", {{"action", "install"}}).first, false);
    EXPECT_EQ(tunnel_.sessions(), 0);
}

TEST_F(ServiceCommands, ARelaunchThatThrowsIsAnInternalError) {
    relaunch_throws_ = true;
    EXPECT_EQ(call("service_action", {{"action", "stop"}}),
              std::pair(false, nlohmann::json("Interner Dienst-Fehler: pool gone")));
}

}  // namespace
}  // namespace nimbra::app
