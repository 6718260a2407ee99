// The session, configuration, chat and viewer commands: in control mode against a worker
// stand-in on loopback (its endpoint file in a temporary service data folder), in local
// mode against the real controller.
#include "app/tests/app_fixture.h"
#include "config/config.h"
#include "app/tests/fake_worker.h"
#include "controller/forms.h"
#include "service_ipc/messages.h"

namespace nimbra::app {
namespace {

namespace ipc = service_ipc;
using test::FakeWorker;
using test::reply_line;
using test::worker_snapshot;

nlohmann::json as_json(const controller::SessionSnapshot& s) {
    return nlohmann::json::parse(*controller::snapshot_json_body(s));
}

class SessionCommands : public test::AppFixture {
protected:
    void control_mode() { runtime_.control_mode->store(true); }
    std::filesystem::path service_dir() const { return folder_.service_dir(); }

    test::ServiceDataFolder folder_;
};

// Every command in control mode against each kind of worker answer.
TEST_F(SessionCommands, ControlModeAsksTheWorkerOnceAndMapsItsReply) {
    control_mode();
    runtime_.controller.push_log(controller::LogLevel::info, "im Fenster");
    const auto local_state = as_json(runtime_.controller.snapshot());
    const auto local_config = nlohmann::json::parse(config::client_config_json_body(runtime_.config->read()));
    const auto local_logs = call("get_logs").second;
    ASSERT_EQ(local_logs.size(), 1u);

    config::ClientConfig service_config;
    service_config.relay_url = "https://service.example";
    service_config.auto_accept = true;
    const auto service_config_json = nlohmann::json::parse(config::client_config_json_body(service_config));
    const std::string state = reply_line(ipc::state_reply(worker_snapshot()));
    const std::string refused = reply_line(ipc::error_reply("Unauthorized"));
    const std::string logs = reply_line(ipc::IpcReply{ipc::reply::Logs{}});
    const std::string chat = reply_line(ipc::IpcReply{ipc::reply::Chat{{{"m1", "supporter", "Eva", "Hallo", 7}}}});
    const std::string configured = reply_line(ipc::IpcReply{ipc::reply::Config{service_config}});
    const nlohmann::json chat_list = nlohmann::json::array(
        {{{"id", "m1"}, {"sender_role", "supporter"}, {"sender_name", "Eva"}, {"text", "Hallo"}, {"ts_ms", 7}}});
    const std::string unexpected_logs = "Unerwartete Service-Antwort: Logs { entries: [] }";
    const std::string unexpected_state =
        "Unerwartete Service-Antwort: " + ipc::describe_ipc_reply(ipc::state_reply(worker_snapshot()));

    struct Case {
        std::string command;
        nlohmann::json args;
        std::string reply;  // "none": no endpoint file; "": closed unanswered
        std::string op;     // what the worker was asked
        std::optional<nlohmann::json> ok;
        std::string err;
    };
    const nlohmann::json none = nlohmann::json::object();
    const Case cases[] = {
        {"get_state", none, state, R"({"op":"get_state"})", as_json(worker_snapshot()), ""},
        {"get_state", none, refused, R"({"op":"get_state"})", local_state, ""},
        {"get_state", none, "none", "", local_state, ""},
        {"start_session",
         {{"relayUrl", "wss://x"}, {"readOnly", true}},
         state,
         R"({"op":"get_state"})",
         as_json(worker_snapshot()),
         ""},
        {"start_session",
         {{"relayUrl", "wss://x"}, {"readOnly", true}},
         logs,
         R"({"op":"get_state"})",
         {},
         unexpected_logs},
        {"stop_session", none, refused, R"({"op":"get_state"})", {}, "Unauthorized"},
        {"stop_session", none, "none", "", {}, "Service-IPC-Datei nicht gefunden"},
        {"stop_session", none, "", R"({"op":"get_state"})", {}, "Service-IPC Verbindung ohne Antwort geschlossen"},
        {"get_logs", none, logs, R"({"op":"get_logs"})", nlohmann::json::array(), ""},
        {"get_logs", none, state, R"({"op":"get_logs"})", local_logs, ""},
        {"get_config", none, refused, R"({"op":"get_config"})", local_config, ""},
        {"save_config",
         {{"next", {{"auto_accept", true}}}},
         state,
         R"({"op":"save_service_config","config":{"relay_url":null,"auto_accept":true,"default_allow_control":false,"audio_enabled":true,"auto_update":true,"autostart":false}})",
         {},
         unexpected_state},
        {"save_config",
         {{"next", none}},
         refused,
         R"({"op":"save_service_config","config":{"relay_url":null,"auto_accept":false,"default_allow_control":false,"audio_enabled":true,"auto_update":true,"autostart":false}})",
         {},
         "Unauthorized"},
        {"respond_session_request",
         {{"requestId", "q-1"}, {"accepted", true}},
         state,
         R"({"op":"respond_session_request","request_id":"q-1","accepted":true})",
         as_json(worker_snapshot()),
         ""},
        {"disconnect_viewers", none, refused, R"({"op":"disconnect_viewers"})", {}, "Unauthorized"},
        {"set_read_only",
         {{"readOnly", false}},
         state,
         R"({"op":"set_read_only","read_only":false})",
         as_json(worker_snapshot()),
         ""},
        {"clear_logs",
         none,
         chat,
         R"({"op":"clear_logs"})",
         {},
         "Unerwartete Service-Antwort: " +
             ipc::describe_ipc_reply(ipc::IpcReply{ipc::reply::Chat{{{"m1", "supporter", "Eva", "Hallo", 7}}}})},
        {"mark_chat_read", none, "none", "", {}, "Service-IPC-Datei nicht gefunden"},
        {"get_chat", none, chat, R"({"op":"get_chat"})", chat_list, ""},
        {"get_chat", none, state, R"({"op":"get_chat"})", {}, unexpected_state},
        {"send_chat", {{"text", "Danke"}}, chat, R"({"op":"send_chat","text":"Danke"})", chat_list, ""},
        {"send_chat", {{"text", "Danke"}}, refused, R"({"op":"send_chat","text":"Danke"})", {}, "Unauthorized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " <- " + c.reply);
        std::optional<FakeWorker> worker;
        if (c.reply != "none") {
            worker.emplace(service_dir());
            worker->answer(c.reply);
        }
        auto [ok, value] = call(c.command, c.args);
        if (c.ok) {
            EXPECT_TRUE(ok) << value;
            EXPECT_EQ(value, *c.ok);
        } else {
            EXPECT_FALSE(ok) << value;
            EXPECT_EQ(value, c.err);
        }
        if (worker) {
            // Exactly one call: no retry after a refusal or a broken connection.
            EXPECT_EQ(worker->ops(), std::vector<std::string>{c.op});
        }
        worker.reset();
        std::filesystem::remove(service_dir() / "ipc.json");
        // Nothing of the window's own state changed, and no session was started or stopped here.
        EXPECT_EQ(as_json(runtime_.controller.snapshot()), local_state);
        EXPECT_EQ(runtime_.config->read(), config::ClientConfig{});
    }

    // A configuration the worker answers replaces the window's, which local mode then shows.
    FakeWorker worker(service_dir());
    worker.answer(configured);
    EXPECT_EQ(call("get_config").second, service_config_json);
    EXPECT_EQ(runtime_.config->read(), service_config);
    EXPECT_EQ(call("save_config", {{"next", none}}).second, service_config_json);
    runtime_.control_mode->store(false);
    EXPECT_EQ(call("get_config").second, service_config_json);
}

// The service stops while the worker is asked for its configuration: its reply, coming after
// control mode ended, is dropped, and the window keeps the settings it took back (also when
// control mode has begun again before the reply came). The answer is the window's own.
TEST_F(SessionCommands, AWorkerConfigThatComesAfterControlModeEndedIsDropped) {
    config::ClientConfig local;
    local.relay_url = "wss://mine.example";
    const auto local_json = nlohmann::json::parse(config::client_config_json_body(local));
    config::ClientConfig service;
    service.relay_url = "https://service.example";
    service.auto_accept = true;
    FakeWorker worker(service_dir());
    worker.answer(reply_line(ipc::IpcReply{ipc::reply::Config{service}}));
    struct Case {
        std::string command;
        nlohmann::json args;
        bool begins_again;
    };
    const Case cases[] = {
        {"get_config", nlohmann::json::object(), false},
        {"get_config", nlohmann::json::object(), true},
        {"save_config", {{"next", {{"auto_accept", true}}}}, false},
        {"save_config", {{"next", {{"auto_accept", true}}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + (c.begins_again ? ", control mode begun again" : ""));
        control_mode();
        worker.hold();
        const std::size_t asked = worker.connections();
        test::Answer answer;
        auto invocation = test::invocation(c.command, c.args, answer);
        ASSERT_TRUE(invoke_handler(context_, invocation));
        ASSERT_TRUE(test::eventually([&] { return worker.connections() == asked + 1; }));

        // What the service poller does when the service has stopped.
        ASSERT_TRUE(runtime_.control_mode->exchange(false));
        StartupPlan back;
        back.relay_url = *local.relay_url;
        back.config = local;
        boost::asio::co_spawn(async_->context(), return_to_local_settings(runtime_, back), boost::asio::use_future)
            .get();
        if (c.begins_again) control_mode();
        worker.release();

        auto result = answer.wait();
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->first) << result->second;
        EXPECT_EQ(result->second, local_json);
        EXPECT_EQ(nlohmann::json::parse(config::client_config_json_body(runtime_.config->read())), local_json);
        runtime_.control_mode->store(false);
    }
    // While the mode holds, the worker's configuration is the window's.
    control_mode();
    EXPECT_EQ(call("get_config").second, nlohmann::json::parse(config::client_config_json_body(service)));
    EXPECT_EQ(runtime_.config->read(), service);
}

TEST_F(SessionCommands, LocalSaveConfigStepsAndTheirFailures) {
    struct Recorded {
        std::mutex mutex;
        std::vector<bool> autostart;
        std::vector<config::ClientConfig> written;
        bool fail_autostart = false;
        bool fail_write = false;
    };
    auto recorded = std::make_shared<Recorded>();
    context_->services.set_autostart = [recorded](bool enabled) -> common::Result<void> {
        std::lock_guard lock(recorded->mutex);
        recorded->autostart.push_back(enabled);
        if (recorded->fail_autostart) return common::make_error("Autostart-Eintrag gesperrt");
        return {};
    };
    context_->services.save_user_config = [recorded](const config::ClientConfig& c) -> common::Result<void> {
        std::lock_guard lock(recorded->mutex);
        if (recorded->fail_write) return common::make_error("Konfigurationsordner konnte nicht ermittelt werden");
        recorded->written.push_back(c);
        return {};
    };
    auto reset = [&](bool fail_autostart, bool fail_write) {
        std::lock_guard lock(recorded->mutex);
        recorded->autostart.clear();
        recorded->written.clear();
        recorded->fail_autostart = fail_autostart;
        recorded->fail_write = fail_write;
    };
    auto config_json = [](const config::ClientConfig& c) {
        return nlohmann::json::parse(config::client_config_json_body(c));
    };

    // The same record again: the file is written, nothing else is touched.
    reset(false, false);
    auto [same_ok, same] = call("save_config", {{"next", nlohmann::json::object()}});
    EXPECT_TRUE(same_ok);
    EXPECT_EQ(same, config_json({}));
    EXPECT_TRUE(recorded->autostart.empty());
    EXPECT_EQ(recorded->written.size(), 1u);

    // Auto-accept changed: the controller follows, the record is stored.
    config::ClientConfig accept;
    accept.auto_accept = true;
    accept.relay_url = "https://other.example";
    EXPECT_EQ(call("save_config", {{"next", config_json(accept)}}).second, config_json(accept));
    EXPECT_TRUE(runtime_.controller.snapshot().auto_accept);
    EXPECT_EQ(runtime_.config->read(), accept);

    // The autostart entry cannot be changed: the error is answered and logged, nothing stored.
    reset(true, false);
    config::ClientConfig autostart = accept;
    autostart.autostart = true;
    auto [failed_ok, failed] = call("save_config", {{"next", config_json(autostart)}});
    EXPECT_FALSE(failed_ok);
    EXPECT_EQ(failed, "Autostart-Eintrag gesperrt");
    EXPECT_TRUE(recorded->written.empty());
    EXPECT_EQ(runtime_.config->read(), accept);
    auto logs = runtime_.controller.get_logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.front().summary, "Autostart konnte nicht ge\u00e4ndert werden");
    EXPECT_EQ(logs.front().detail, std::optional<std::string>("Autostart-Eintrag gesperrt"));

    // The file cannot be written: the autostart change is undone before the answer, so the
    // start with the session matches the settings that stay.
    reset(false, true);
    auto [unwritten_ok, unwritten] = call("save_config", {{"next", config_json(autostart)}});
    EXPECT_FALSE(unwritten_ok);
    EXPECT_EQ(unwritten, "Konfigurationsordner konnte nicht ermittelt werden");
    EXPECT_EQ(recorded->autostart, (std::vector<bool>{true, false}));
    EXPECT_EQ(runtime_.config->read(), accept);
}

TEST_F(SessionCommands, LocalCommandsRunOnTheWindowsController) {
    runtime_.controller.push_log(controller::LogLevel::error, "kaputt");
    runtime_.controller.push_chat({"c1", "supporter", "Eva", "Hallo", 1}, true);
    EXPECT_EQ(call("get_logs").second.size(), 1u);
    EXPECT_EQ(call("mark_chat_read").second["unread_chat_count"], 0);
    auto cleared = call("clear_logs").second;
    EXPECT_EQ(cleared["error_count"], 0);
    EXPECT_EQ(cleared["last_error"], nullptr);
    EXPECT_EQ(call("get_chat").second.size(), 1u);

    // Without a session the chat text is checked first, then refused for want of a session.
    EXPECT_EQ(call("send_chat", {{"text", "   "}}).second, "Nachricht darf nicht leer sein.");
    EXPECT_EQ(call("send_chat", {{"text", "Hallo"}}).second, "Keine aktive Verbindung zum Support-Server.");

    auto responded = call("respond_session_request", {{"requestId", "q-9"}, {"accepted", false}});
    EXPECT_TRUE(responded.first);
    EXPECT_EQ(responded.second["pending_request"], nullptr);
    call("disconnect_viewers");
    EXPECT_EQ(runtime_.controller.get_logs().front().summary, "Aktive Support-Verbindung getrennt");
    EXPECT_TRUE(call("get_chat").second.empty());

    // A session started as the page asks, with the configuration's auto-accept, then stopped.
    config::ClientConfig accept;
    accept.auto_accept = true;
    accept.audio_enabled = false;
    runtime_.config->store(accept);
    auto [started_ok, started] =
        call("start_session", {{"relayUrl", "wss://relay.invalid/support"}, {"readOnly", true}});
    ASSERT_TRUE(started_ok) << started;
    EXPECT_EQ(started["relay_url"], "wss://relay.invalid/support");
    EXPECT_EQ(started["read_only"], true);
    EXPECT_EQ(started["auto_accept"], true);
    EXPECT_EQ(started["audio_enabled"], false);
    EXPECT_TRUE(session_running());
    runtime_.controller.push_chat({"c2", "supporter", "Eva", "Noch da?", 2}, true);
    auto [stopped_ok, stopped] = call("stop_session");
    EXPECT_TRUE(stopped_ok);
    EXPECT_EQ(stopped["phase"], "stopped");
    EXPECT_FALSE(session_running());
    EXPECT_TRUE(call("get_chat").second.empty());
}

}  // namespace
}  // namespace nimbra::app
