#include "../../pylk_proc/tests/run_async.h"
#include "config/config.h"
#include "controller/controller.h"
#include "controller/session.h"
#include "service_ipc/client.h"
#include "service_ipc/envelope.h"
#include "service_ipc/server.h"
#include "support/build_file.h"
#include "support/loopback.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

using namespace nimbra::service_ipc;
using namespace std::chrono_literals;
using nimbra::controller::ControllerEnvironment;
using nimbra::controller::DisplayInfo;
using nimbra::controller::SessionSnapshot;
using nimbra::controller::StopReason;

namespace {

// What a raw client saw: the bytes before the worker closed, and how long that took.
struct Exchange {
    std::string received;
    bool closed = false;  // the end of the stream (or a reset) arrived within the minute
    std::chrono::steady_clock::duration took{};
};

Exchange exchange(std::uint16_t port, std::string_view bytes, bool end_after) {
    Exchange out;
    const auto start = std::chrono::steady_clock::now();
    test_support::LoopbackClient client(port);
    client.send(bytes);
    if (end_after) client.half_close();
    auto answer = client.receive_all(
        std::chrono::duration_cast<std::chrono::milliseconds>(start + 60s - std::chrono::steady_clock::now()));
    out.received = std::move(answer.bytes);
    out.closed = answer.ended;
    out.took = std::chrono::steady_clock::now() - start;
    return out;
}

std::string reply_text(const common::Result<IpcReply>& r) {
    if (!r) return "failed: " + r.error();
    std::string out;
    write_ipc_reply(*r, out);
    return out;
}

class IpcTransport : public testing::Test {
protected:
    IpcTransport() {
        ControllerEnvironment environment;
        environment.is_elevated = [] { return false; };
        environment.enumerate_displays = [] {
            return std::vector<DisplayInfo>{DisplayInfo{1, 0, "screen-0", 1280, 800, 0, 0, true}};
        };
        controller_ = nimbra::controller::new_controller("ws://127.0.0.1:9/initial", false, environment);
        auto& hooks = *controller_.hooks;
        hooks.readiness_timeout = 60s;
        hooks.is_local_system = [] { return false; };
        hooks.host_name = [] { return std::optional<std::string>("pc-7"); };
        hooks.user_name = [] { return std::string(); };
    }
    ~IpcTransport() override {
        server_.reset();
        runner_.run(nimbra::controller::stop_session(controller_, StopReason::final_stop));
    }

    std::filesystem::path endpoint() const { return dir_ / "nimbra-support" / "ipc.json"; }

    void start() {
        auto started =
            start_ipc_server(runner_.context().get_executor(), controller_, std::filesystem::path(PYLK_STAND_IN),
                             IpcServerSettings{endpoint(), std::nullopt});
        ASSERT_TRUE(started) << started.error();
        server_.emplace(std::move(started).value());
    }
    common::Result<IpcReply> call(IpcCommand command) { return runner_.run(ipc_call(endpoint(), std::move(command))); }

    IpcEndpointInfo info() const {
        std::ifstream in(endpoint());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto read = read_endpoint_info(text);
        EXPECT_TRUE(read) << read.error();
        return read ? *read : IpcEndpointInfo{};
    }
    int count_logged(const std::string& summary) const {
        int n = 0;
        for (auto& entry : controller_.get_logs()) n += entry.summary == summary;
        return n;
    }

    test_support::TempDir dir_;
    test_support::ScopedEnv env_{{{"ProgramData", dir_.path().string()}}};
    nimbra::test::AsyncRunner runner_;
    nimbra::controller::SessionController controller_;
    std::optional<IpcServerGuard> server_;
};

TEST_F(IpcTransport, TheLineLimitCountsTheLineFeed) {
    start();
    const std::string token = info().token;
    const std::size_t frame = write_ipc_request(token, cmd::SendChat{""}).size();
    // Answered: the worker has no session, so the chat cannot be sent.
    const std::string longest(max_request_line - frame, 'a');
    ASSERT_EQ(write_ipc_request(token, cmd::SendChat{longest}).size(), max_request_line);
    EXPECT_EQ(reply_text(call(cmd::SendChat{longest})),
              R"({"kind":"error","message":"Keine aktive Verbindung zum Support-Server."})");
    EXPECT_EQ(reply_text(call(cmd::SendChat{longest + "a"})),
              "failed: Service-IPC Verbindung ohne Antwort geschlossen");
    // The same without the line feed, ended by the end of the stream.
    const std::string request = write_ipc_request(token, cmd::SendChat{longest + "a"});
    auto unterminated = exchange(server_->port(), std::string_view(request).substr(0, request.size() - 1), true);
    EXPECT_TRUE(unterminated.closed);
    EXPECT_EQ(unterminated.received,
              "{\"kind\":\"error\",\"message\":\"Keine aktive Verbindung zum Support-Server.\"}\n");
}

TEST_F(IpcTransport, ConnectionsThatSendTooLittleOrNonsense) {
    start();
    const std::string token = info().token;
    const std::string get_state = write_ipc_request(token, cmd::GetState{});

    auto silent = exchange(server_->port(), "", false);
    EXPECT_TRUE(silent.closed);
    EXPECT_EQ(silent.received, "");
    EXPECT_GE(silent.took, request_line_time - 100ms);  // the worker's time for the line, never less

    // Connected and gone at once: nothing answered, nothing disturbed.
    test_support::LoopbackClient(server_->port()).close();

    // No line feed before the end of the stream: still parsed and answered.
    auto unterminated = exchange(server_->port(), get_state.substr(0, get_state.size() - 1), true);
    EXPECT_EQ(unterminated.received.rfind("{\"kind\":\"state\",\"snapshot\":{", 0), 0u) << unterminated.received;
    EXPECT_EQ(unterminated.received.back(), '\n');

    // Only the first line counts.
    auto two = exchange(server_->port(), get_state + "{\"token\":\"x\",\"command\":{\"op\":\"nope\"}}\n", true);
    EXPECT_EQ(two.received.rfind("{\"kind\":\"state\",", 0), 0u) << two.received;
    EXPECT_EQ(std::count(two.received.begin(), two.received.end(), '\n'), 1);

    // Not UTF-8: closed without a reply.
    auto invalid = exchange(
        server_->port(), "{\"token\":\"" + token + "\",\"command\":{\"op\":\"send_chat\",\"text\":\"\xff\"}}\n", true);
    EXPECT_TRUE(invalid.closed);
    EXPECT_EQ(invalid.received, "");

    EXPECT_EQ(reply_text(call(cmd::GetState{})).rfind("{\"kind\":\"state\",", 0), 0u);
}

TEST_F(IpcTransport, TokensAndMalformedRequests) {
    start();
    const std::string token = info().token;
    ASSERT_EQ(token.size(), 64u);
    ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto flipped = [&](std::size_t at) {
        std::string t = token;
        t[at] = t[at] == '0' ? '1' : '0';
        return t;
    };
    const std::string unauthorized = "{\"kind\":\"error\",\"message\":\"Unauthorized\"}\n";
    const std::string ops =
        "`get_state`, `get_config`, `get_logs`, `clear_logs`, `set_read_only`, `set_auto_accept`, "
        "`set_audio_enabled`, `respond_session_request`, `disconnect_viewers`, "
        "`save_service_config`, `trigger_update`, `get_chat`, `send_chat`, `mark_chat_read`";
    struct Case {
        std::string line;
        std::string reply;
    };
    const Case cases[] = {
        {write_ipc_request(token.substr(1), cmd::GetState{}), unauthorized},
        {write_ipc_request(token + "0", cmd::GetState{}), unauthorized},
        {write_ipc_request(flipped(0), cmd::GetState{}), unauthorized},
        {write_ipc_request(flipped(31), cmd::GetState{}), unauthorized},
        {write_ipc_request(flipped(63), cmd::GetState{}), unauthorized},
        {write_ipc_request("", cmd::GetState{}), unauthorized},
        // The envelope is read before the token is looked at, right token or not.
        {"{\"token\":\"" + token + "\",\"command\":{\"op\":\"nope\"}}\n",
         "{\"kind\":\"error\",\"message\":\"Invalid request: unknown variant `nope`, expected one of " + ops +
             " at line 1 column 98\"}\n"},
        {"{\"token\":\"x\",\"command\":{\"op\":\"nope\"}}\n",
         "{\"kind\":\"error\",\"message\":\"Invalid request: unknown variant `nope`, expected one of " + ops +
             " at line 1 column 35\"}\n"},
        {"{\"command\":{\"op\":\"get_state\"}}\n",
         "{\"kind\":\"error\",\"message\":\"Invalid request: missing field `token` at line 1 column 30\"}\n"},
        {"{\"token\":\"" + token + "\",\"command\":{\"op\":\"set_read_only\"}}\n",
         "{\"kind\":\"error\",\"message\":\"Invalid request: missing field `read_only` at line 1 column 108\"}\n"},
        {"hello\n", "{\"kind\":\"error\",\"message\":\"Invalid request: expected value at line 1 column 1\"}\n"},
    };
    for (const Case& c : cases) {
        auto got = exchange(server_->port(), c.line, false);
        EXPECT_EQ(got.received, c.reply) << c.line;
        EXPECT_TRUE(got.closed) << c.line;
    }
}

TEST_F(IpcTransport, EachOpOnTheRealController) {
    start();
    EXPECT_EQ(reply_text(call(cmd::GetConfig{})),
              R"({"kind":"config","config":{"relay_url":null,"auto_accept":false,"default_allow_control":false,)"
              R"("audio_enabled":true,"auto_update":true,"autostart":false}})");
    auto state = call(cmd::GetState{});
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE(*state == state_reply(controller_.snapshot()));

    auto accept = call(cmd::SetAutoAccept{true});
    ASSERT_TRUE(accept && std::holds_alternative<reply::State>(*accept));
    EXPECT_TRUE(std::get<reply::State>(*accept).snapshot->auto_accept);

    auto read_only = call(cmd::SetReadOnly{true});
    ASSERT_TRUE(read_only && std::holds_alternative<reply::State>(*read_only)) << reply_text(read_only);
    EXPECT_TRUE(std::get<reply::State>(*read_only).snapshot->read_only);

    EXPECT_EQ(reply_text(call(cmd::SendChat{" \n\t "})),
              R"({"kind":"error","message":"Nachricht darf nicht leer sein."})");
    EXPECT_EQ(reply_text(call(cmd::SendChat{"hallo"})),
              R"({"kind":"error","message":"Keine aktive Verbindung zum Support-Server."})");
    EXPECT_EQ(reply_text(call(cmd::GetChat{})), R"({"kind":"chat","messages":[]})");

    auto declined = call(cmd::RespondSessionRequest{"r-1", false});
    ASSERT_TRUE(declined && std::holds_alternative<reply::State>(*declined));
    auto viewers = call(cmd::DisconnectViewers{});
    ASSERT_TRUE(viewers && std::holds_alternative<reply::State>(*viewers));
    auto logs = call(cmd::GetLogs{});
    ASSERT_TRUE(logs && std::holds_alternative<reply::Logs>(*logs));
    EXPECT_EQ(std::get<reply::Logs>(*logs).entries, controller_.get_logs());
    ASSERT_FALSE(std::get<reply::Logs>(*logs).entries.empty());
    EXPECT_EQ(std::get<reply::Logs>(*logs).entries.front().summary, "Aktive Support-Verbindung getrennt");

    auto cleared = call(cmd::ClearLogs{});
    ASSERT_TRUE(cleared && std::holds_alternative<reply::State>(*cleared));
    EXPECT_TRUE(controller_.get_logs().empty());
    auto read = call(cmd::MarkChatRead{});
    ASSERT_TRUE(read && std::holds_alternative<reply::State>(*read)) << reply_text(read);
}

// A trigger is accepted only when it is queued: four wait while nobody reads, the fifth and
// one without a channel are refused, so the window never follows an update that cannot run.
TEST_F(IpcTransport, ATriggerThatCannotBeQueuedIsRefused) {
    start();
    const std::string refused = R"({"kind":"error","message":"Update-Anfrage konnte nicht angenommen werden"})";
    EXPECT_EQ(reply_text(call(cmd::TriggerUpdate{})), refused);
    auto [tx, rx] = nimbra::controller::make_update_trigger_channel();
    controller_.set_update_trigger(std::move(tx));
    for (int i = 0; i < 4; ++i) {
        auto r = call(cmd::TriggerUpdate{});
        ASSERT_TRUE(r && std::holds_alternative<reply::State>(*r)) << reply_text(r);
    }
    EXPECT_EQ(reply_text(call(cmd::TriggerUpdate{})), refused);
    EXPECT_TRUE(rx.try_recv().has_value());
    auto again = call(cmd::TriggerUpdate{});
    EXPECT_TRUE(again && std::holds_alternative<reply::State>(*again)) << reply_text(again);
    rx.close();
    EXPECT_EQ(reply_text(call(cmd::TriggerUpdate{})), refused);
}

TEST_F(IpcTransport, SavingTheServiceConfigRestartsOnlyForAnotherRelay) {
    start();
    auto save = [&](std::optional<std::string> relay, bool auto_accept) {
        nimbra::config::ClientConfig config;
        config.relay_url = std::move(relay);
        config.auto_accept = auto_accept;
        config.autostart = true;
        auto r = call(cmd::SaveServiceConfig{config});
        EXPECT_TRUE(r && *r == IpcReply{reply::Config{config}}) << reply_text(r);  // echoed as received
        EXPECT_EQ(nimbra::config::load_service_config(), config);
        return controller_.snapshot();
    };
    const std::string started = "Support-Dienst gestartet";
    // No usable relay URL: only the flags change.
    for (std::optional<std::string> relay :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" \t\u2003\n")}) {
        auto s = save(relay, true);
        EXPECT_EQ(s.relay_url, "ws://127.0.0.1:9/initial");
        EXPECT_TRUE(s.auto_accept);
    }
    EXPECT_EQ(count_logged(started), 0);
    // Another relay: the session starts anew on the trimmed URL (nobody listens there).
    auto moved = save("\u2003 ws://127.0.0.1:9/other \n", false);
    EXPECT_EQ(moved.relay_url, "ws://127.0.0.1:9/other");
    EXPECT_EQ(count_logged(started), 1);
    // The same relay after trimming: no restart, the flags follow.
    auto same = save("ws://127.0.0.1:9/other   ", true);
    EXPECT_EQ(same.relay_url, "ws://127.0.0.1:9/other");
    EXPECT_TRUE(same.auto_accept);
    EXPECT_EQ(count_logged(started), 1);
}

TEST_F(IpcTransport, TheEndpointFileFollowsTheServer) {
    start();
    struct stat st {};
    ASSERT_EQ(::stat(endpoint().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::stat(endpoint().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    const IpcEndpointInfo first = info();
    EXPECT_EQ(first.port, server_->port());
    ASSERT_TRUE(call(cmd::GetState{}));

    // A new start: new port and token, found by the next call without anything else.
    server_.reset();
    EXPECT_EQ(reply_text(call(cmd::GetState{})), "failed: Service-IPC-Datei nicht gefunden");
    start();
    const IpcEndpointInfo second = info();
    EXPECT_NE(second.token, first.token);
    auto again = call(cmd::GetState{});
    EXPECT_TRUE(again && std::holds_alternative<reply::State>(*again)) << reply_text(again);
    auto stale = exchange(second.port, write_ipc_request(first.token, cmd::GetState{}), false);
    EXPECT_EQ(stale.received, "{\"kind\":\"error\",\"message\":\"Unauthorized\"}\n");

    // A file left by a worker that was killed names a port nobody listens on.
    server_.reset();
    { std::ofstream(endpoint()) << write_endpoint_info(IpcEndpointInfo{first.port, first.token}); }
    EXPECT_EQ(reply_text(call(cmd::GetState{})), "failed: Connection refused");
    { std::ofstream(endpoint()) << R"({"port":1})"; }
    EXPECT_EQ(reply_text(call(cmd::GetState{})), "failed: missing field `token` at line 1 column 10");
}

TEST_F(IpcTransport, AFolderOthersMayChangeIsRefused) {
    const auto folder = endpoint().parent_path();
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0775);
    auto refused = start_ipc_server(runner_.context().get_executor(), controller_, std::nullopt,
                                    IpcServerSettings{endpoint(), std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(folder.string()), std::string::npos) << refused.error();
    EXPECT_FALSE(std::filesystem::exists(endpoint()));
    ::chmod(folder.c_str(), 0755);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        auto foreign = start_ipc_server(runner_.context().get_executor(), controller_, std::nullopt,
                                        IpcServerSettings{endpoint(), std::nullopt});
        EXPECT_FALSE(foreign);
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    }
    start();
}

}  // namespace
