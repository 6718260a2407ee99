// The command table: which names it takes, the texts of input failures (and that nothing
// happens after one), the commands it answers itself, and the relaunches.
#include "app/tests/app_fixture.h"
#include "app/update_state.h"
#include "controller/forms.h"

#include <set>

namespace nimbra::app {
namespace {

using test::Answer;
using test::AppFixture;

class Commands : public AppFixture {};

TEST_F(Commands, TheTableHas27NamesAndNoOtherNameIsTaken) {
    auto names = command_names();
    ASSERT_EQ(names.size(), 27u);
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 27u);
    for (auto name : names) EXPECT_TRUE(name.size() >= 8 && name.size() <= 28) << name;

    for (std::string name : {"Get_state", "get_state ", "getstate", " get_state", "get_stat", "get_states",
                             "GET_PERMISSIONS", "plugin:event|listen", ""}) {
        SCOPED_TRACE(name);
        Answer answer;
        auto call = test::invocation(name, nlohmann::json::object(), answer);
        EXPECT_FALSE(invoke_handler(context_, call));
        // Left for the shell, which refuses it with "Command {} not found".
        EXPECT_FALSE(call.responder.answered());
    }
}

TEST_F(Commands, NineAreAnsweredInsideTheDispatchTheOthersByATask) {
    const std::set<std::string_view> at_once{
        "get_update_state",          "dismiss_update_notice",     "get_service_status",
        "get_permissions",           "cmd_open_privacy_settings", "cmd_request_screen_recording",
        "cmd_request_accessibility", "close_window_only",         "dismiss_elevation_request"};
    // Every key any command reads, valid for each.
    const nlohmann::json args = {{"next", nlohmann::json::object()},
                                 {"relayUrl", "wss://r.example"},
                                 {"readOnly", true},
                                 {"text", "hallo"},
                                 {"requestId", "q-1"},
                                 {"accepted", true},
                                 {"action", "start"},
                                 {"kind", "accessibility"}};
    // The tasks wait on a runtime that runs only once every call was dispatched.
    boost::asio::io_context paused;
    context_->executor = paused.get_executor();
    std::vector<std::unique_ptr<Answer>> answers;
    for (auto name : command_names()) {
        SCOPED_TRACE(std::string(name));
        answers.push_back(std::make_unique<Answer>());
        auto call = test::invocation(std::string(name), args, *answers.back());
        ASSERT_TRUE(invoke_handler(context_, call));
        EXPECT_EQ(answers.back()->answered(), at_once.count(name) == 1);
    }
    std::thread runner([&] { paused.run(); });
    for (auto& answer : answers) EXPECT_TRUE(answer->wait().has_value());
    runner.join();
}

TEST_F(Commands, InputFailuresAnswerTheReadersTextAndNothingHappens) {
    struct Case {
        std::string name;
        nlohmann::json args;
        std::string text;
    };
    const Case cases[] = {
        {"cmd_open_privacy_settings", nlohmann::json::object(),
         "invalid args `kind` for command `cmd_open_privacy_settings`: command cmd_open_privacy_settings missing "
         "required key kind"},
        {"cmd_open_privacy_settings",
         {{"kind", nullptr}},
         "invalid args `kind` for command `cmd_open_privacy_settings`: invalid type: null, expected a string"},
        {"start_session",
         {{"readOnly", true}},
         "invalid args `relayUrl` for command `start_session`: command start_session missing required key relayUrl"},
        {"start_session",
         {{"relayUrl", "wss://r.example"}, {"readOnly", "yes"}},
         "invalid args `readOnly` for command `start_session`: invalid type: string \"yes\", expected a boolean"},
        {"start_session",
         {{"relayUrl", 5}, {"readOnly", "yes"}},
         "invalid args `relayUrl` for command `start_session`: invalid type: integer `5`, expected a string"},
        {"start_session",
         {{"relayUrl", "wss://r.example"}},
         "invalid args `readOnly` for command `start_session`: command start_session missing required key readOnly"},
        {"save_config",
         {{"next", "x"}},
         "invalid args `next` for command `save_config`: invalid type: string \"x\", expected struct ClientConfig"},
        {"send_chat",
         {{"text", 1.5}},
         "invalid args `text` for command `send_chat`: invalid type: floating point `1.5`, expected a string"},
        {"respond_session_request",
         {{"requestId", "q"}, {"accepted", 1}},
         "invalid args `accepted` for command `respond_session_request`: invalid type: integer `1`, expected a "
         "boolean"},
        {"set_read_only",
         {{"readonly", true}},
         "invalid args `readOnly` for command `set_read_only`: command set_read_only missing required key readOnly"},
        {"service_action",
         {{"action", false}},
         "invalid args `action` for command `service_action`: invalid type: boolean `false`, expected a string"},
    };
    auto before = runtime_.controller.snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args.dump());
        auto [ok, value] = call(c.name, c.args);
        EXPECT_FALSE(ok);
        EXPECT_EQ(value, c.text);
    }
    EXPECT_TRUE(runtime_.controller.get_logs().empty());
    EXPECT_EQ(runtime_.controller.snapshot(), before);
    EXPECT_EQ(tunnel_.sessions(), 0);
    EXPECT_TRUE(shell_.exits().empty());
    EXPECT_TRUE(shell_.events().empty());
}

TEST_F(Commands, TheSmallCommandsAnswerTheirConstantsAndAnUnknownServiceActionChangesNothing) {
    const auto permissions = nlohmann::json::parse(
        R"({"platform":"windows","screen_recording":true,"accessibility":true,"needs_setup":false})");
    struct Case {
        std::string name;
        nlohmann::json args;
        bool ok;
        nlohmann::json value;
    };
    const Case cases[] = {
        {"get_permissions", nlohmann::json::object(), true, permissions},
        {"get_permissions", {{"platform", "linux"}, {"x", {1, 2}}}, true, permissions},
        {"cmd_open_privacy_settings", {{"kind", "screen_recording"}}, true, nullptr},
        {"cmd_open_privacy_settings", {{"kind", ""}, {"extra", 1}}, true, nullptr},
        {"cmd_request_screen_recording", nlohmann::json::object(), true, true},
        {"cmd_request_accessibility", {{"kind", 3}}, true, true},
        {"get_update_state", nlohmann::json::object(), true,
         nlohmann::json::parse(update_state_json(idle_update_state()))},
        {"service_action", {{"action", "Start"}}, false, "Unbekannte Dienst-Aktion: Start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args.dump());
        auto [ok, value] = call(c.name, c.args);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(value, c.value);
    }
    EXPECT_TRUE(runtime_.controller.get_logs().empty());
    EXPECT_EQ(tunnel_.sessions(), 0);
}

TEST_F(Commands, DismissElevationRequestClearsItInTheWindowsOwnControllerInEitherMode) {
    for (bool control : {false, true}) {
        runtime_.control_mode->store(control);
        controller::mark_elevation_requested(runtime_.controller.state_tx);
        ASSERT_TRUE(runtime_.controller.snapshot().elevation_requested);
        auto [ok, value] = call("dismiss_elevation_request");
        ASSERT_TRUE(ok);
        auto snapshot = runtime_.controller.snapshot();
        EXPECT_FALSE(snapshot.elevation_requested);
        EXPECT_EQ(value, nlohmann::json::parse(*controller::snapshot_json_body(snapshot)));
    }
}

TEST_F(Commands, DismissUpdateNoticeResetsAFinishedNoticeAndTellsThePage) {
    runtime_.update_state->store(UpdateState{UpdatePhase::error, "0.5.2", "0.6.0", {}, 0, "kaputt"});
    auto [ok, value] = call("dismiss_update_notice");
    ASSERT_TRUE(ok);
    auto idle = nlohmann::json::parse(update_state_json(idle_update_state()));
    EXPECT_EQ(value, idle);
    auto events = shell_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], std::make_pair(std::string("update-state"), idle));
}

TEST_F(Commands, CloseWindowOnlyAsksForTheExitBeforeItAnswers) {
    std::size_t exits_when_answered = 99;
    shell::Invocation invocation;
    invocation.name = "close_window_only";
    invocation.args = nlohmann::json::object();
    invocation.responder = shell::Responder([&](bool ok, nlohmann::json value) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(value, nullptr);
        exits_when_answered = shell_.exits().size();
    });
    ASSERT_TRUE(invoke_handler(context_, invocation));
    EXPECT_EQ(exits_when_answered, 1u);
    EXPECT_EQ(shell_.exits(), std::vector<int>{0});
    EXPECT_TRUE(runtime_.exit_requested->load());
}

TEST_F(Commands, WithoutTheApplicationStateTheCommandsThatNeedItRefuse) {
    context_->runtime.reset();
    for (std::string name : {"get_update_state", "get_state", "close_window_only"}) {
        auto [ok, value] = call(name);
        EXPECT_FALSE(ok);
        ASSERT_TRUE(value.is_string());
        EXPECT_NE(value.get<std::string>().find("`runtime`"), std::string::npos) << value;
        EXPECT_NE(value.get<std::string>().find(name), std::string::npos) << value;
    }
    EXPECT_TRUE(shell_.exits().empty());
    auto [ok, value] = call("get_permissions");
    EXPECT_TRUE(ok);
}

// --- relaunch as administrator ---

class RelaunchAsAdmin : public AppFixture {
protected:
    void elevated_start_answers(common::Result<void> outcome) {
        context_->services.restart_as_admin = [this, outcome](std::string relay, std::string device, bool read_only) {
            std::lock_guard lock(calls_.mutex);
            calls_.elevated.push_back({relay, device, read_only});
            return outcome;
        };
    }
};

TEST_F(RelaunchAsAdmin, DeclinedKeepsTheSessionAndAnswersTheTextUnchanged) {
    start_session(true);
    elevated_start_answers(common::make_error("Administrator-Freigabe wurde abgebrochen."));
    auto [ok, value] = call("relaunch_as_admin");
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "Administrator-Freigabe wurde abgebrochen.");
    EXPECT_TRUE(session_running());
    EXPECT_TRUE(tunnel_.stop_reasons().empty());
    EXPECT_FALSE(runtime_.exit_requested->load());
    EXPECT_TRUE(shell_.exits().empty());
    ASSERT_EQ(calls_.elevated.size(), 1u);
    EXPECT_EQ(calls_.elevated[0].relay_url, "wss://relay.invalid/support");
    EXPECT_EQ(calls_.elevated[0].device_id, "device-0123456789abcdef");
    EXPECT_TRUE(calls_.elevated[0].read_only);
}

TEST_F(RelaunchAsAdmin, AcceptedStopsTheSessionForAHandOverAndExitsInEitherMode) {
    for (bool control : {false, true}) {
        SCOPED_TRACE(control ? "control mode" : "local mode");
        runtime_.control_mode->store(control);
        runtime_.exit_requested->store(false);
        start_session(false);
        auto sessions_before = tunnel_.stop_reasons().size();
        elevated_start_answers({});
        auto [ok, value] = call("relaunch_as_admin");
        EXPECT_TRUE(ok);
        EXPECT_EQ(value, nullptr);
        EXPECT_FALSE(session_running());
        auto reasons = tunnel_.stop_reasons();
        ASSERT_EQ(reasons.size(), sessions_before + 1);
        EXPECT_EQ(reasons.back(), 2);
        EXPECT_TRUE(runtime_.exit_requested->load());
        EXPECT_FALSE(calls_.elevated.back().read_only);
    }
    EXPECT_EQ(shell_.exits(), (std::vector<int>{0, 0}));
}

TEST_F(RelaunchAsAdmin, WithoutAnElevatedStartInThisBuildItSaysSoAndKeepsTheSession) {
    start_session(false);
    auto [ok, value] = call("relaunch_as_admin");
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "restart_as_admin is not part of this build");
    EXPECT_TRUE(session_running());
    EXPECT_TRUE(shell_.exits().empty());
}

TEST_F(RelaunchAsAdmin, AFailingBlockingTaskIsAnInternalError) {
    context_->services.restart_as_admin = [](std::string, std::string, bool) -> common::Result<void> {
        throw std::runtime_error("pool gone");
    };
    auto [ok, value] = call("relaunch_as_admin");
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "Interner Fehler beim Neustart: pool gone");
}

// --- relaunch ---

class RelaunchApp : public AppFixture {};

TEST_F(RelaunchApp, StopsTheLocalSessionForAHandOverStartsTheProgramAndExits) {
    start_session(false);
    auto [ok, value] = call("relaunch_app");
    EXPECT_TRUE(ok);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(tunnel_.stop_reasons(), std::vector<int>{2});
    EXPECT_EQ(calls_.started, std::vector<std::filesystem::path>{"/opt/nimbra/Nimbra-Support"});
    EXPECT_TRUE(runtime_.exit_requested->load());
    EXPECT_EQ(shell_.exits(), std::vector<int>{0});
}

TEST_F(RelaunchApp, InControlModeTheSessionIsLeftAlone) {
    start_session(false);
    runtime_.control_mode->store(true);
    auto [ok, value] = call("relaunch_app");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(session_running());
    EXPECT_TRUE(tunnel_.stop_reasons().empty());
    EXPECT_EQ(calls_.started.size(), 1u);
    EXPECT_EQ(shell_.exits(), std::vector<int>{0});
}

TEST_F(RelaunchApp, AFailedStartAnswersTheTextAndStartsTheStoppedSessionAgainAsItWas) {
    start_session(true);
    context_->services.start_detached = [](const std::filesystem::path&) -> common::Result<void> {
        return common::make_error("No such file or directory");
    };
    auto [ok, value] = call("relaunch_app");
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "Neustart fehlgeschlagen: No such file or directory");
    EXPECT_EQ(tunnel_.stop_reasons(), std::vector<int>{2});
    EXPECT_EQ(tunnel_.sessions(), 2);
    EXPECT_TRUE(session_running());
    auto snapshot = runtime_.controller.snapshot();
    EXPECT_EQ(snapshot.relay_url, "wss://relay.invalid/support");
    EXPECT_TRUE(snapshot.read_only);
    EXPECT_TRUE(snapshot.auto_accept);
    EXPECT_FALSE(snapshot.audio_enabled);
    EXPECT_FALSE(runtime_.exit_requested->load());
    EXPECT_TRUE(shell_.exits().empty());
}

TEST_F(RelaunchApp, WithoutASessionAFailedStartStartsNone) {
    context_->services.current_executable = []() -> common::Result<std::filesystem::path> {
        return common::make_error("Permission denied");
    };
    auto [ok, value] = call("relaunch_app");
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "Programmpfad nicht gefunden: Permission denied");
    EXPECT_EQ(tunnel_.sessions(), 0);
    EXPECT_FALSE(session_running());
    EXPECT_TRUE(calls_.started.empty());
    EXPECT_TRUE(shell_.exits().empty());
}

}  // namespace
}  // namespace nimbra::app
