// The real pylk binary: Host and Origin checks in front of sign-in, over HTTP/1.1 and
// HTTP/2, and HTTP/2 by prior knowledge on the plain port.
#include "e2e/pylk_server.h"
#include "support/h2_client.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using e2e::run_shell;
using e2e::start_pylk;
using test_support::http_request;

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(Access, HostAndOriginBeforeSignIn) {
    auto s = start_pylk({"--allowed-hosts=.example.com", "--allowed-origins=HTTPS://Site.Example/"},
                        {{"PYLK_PASSWORD", "pw"}});
    ASSERT_TRUE(test_support::wait_healthy(s.port)) << s.process->stderr_text();
    const std::string port = std::to_string(s.port);
    const std::string bearer = "Bearer pw";
    struct Case {
        const char* name;
        std::string target;
        Headers headers;
        unsigned status;
    };
    const Case cases[] = {
        // What the relay tunnel forwards: its own Host, no Origin, the password as Bearer.
        {"tunnel", "/", {{"Host", "127.0.0.1:" + port}, {"Authorization", bearer}}, 200},
        {"localhost with its own page",
         "/",
         {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}, {"Authorization", bearer}},
         200},
        {"listed domain", "/", {{"Host", "www.example.com"}, {"Authorization", bearer}}, 200},
        {"listed origin",
         "/",
         {{"Host", "localhost"}, {"Origin", "https://site.example"}, {"Authorization", bearer}},
         200},
        {"foreign host, wrong password", "/", {{"Host", "evil.test"}, {"Authorization", "Bearer nope"}}, 403},
        {"foreign host on a public path", "/healthz", {{"Host", "evil.test"}}, 403},
        {"foreign origin",
         "/",
         {{"Host", "localhost:" + port}, {"Origin", "http://evil.test"}, {"Authorization", bearer}},
         403},
        {"foreign origin opening the WebSocket",
         "/ws",
         {{"Host", "localhost:" + port},
          {"Origin", "http://evil.test"},
          {"Connection", "Upgrade"},
          {"Upgrade", "websocket"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
          {"Sec-WebSocket-Version", "13"}},
         403},
        {"allowed, but no password", "/", {{"Host", "localhost"}}, 401},
        {"allowed, unknown path", "/nothing", {{"Host", "localhost"}, {"Authorization", bearer}}, 404},
    };
    for (const auto& c : cases) {
        auto reply = http_request(s.port, "GET", c.target, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.name;
        if (c.status == 403) {
            EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.name;
        }
    }
    auto refused = http_request(s.port, "GET", "/?token=pw", {{"Host", "Evil.Test:8080"}});
    EXPECT_EQ(refused.body,
              "pylk doesn't answer for the host \"evil.test\". To serve it under that name, start pylk with "
              "--allowed-hosts=evil.test");
    EXPECT_TRUE(s.process->wait_for_stderr("refused GET /: pylk doesn't answer for the host \"evil.test\"."))
        << s.process->stderr_text();

    // HTTP/2 carries the host as the authority.
    test_support::H2Client client(s.port);
    test_support::H2Request request;
    request.headers = {{"authorization", bearer}};
    request.authority = "evil.test";
    EXPECT_EQ(client.send(request).status, 403u);
    request.authority = "127.0.0.1:" + port;
    EXPECT_EQ(client.send(request).status, 200u);
}

TEST(Http2, CurlWithPriorKnowledgeOnThePlainPort) {
    auto s = start_pylk({}, {{"PYLK_PASSWORD", "pw"}});
    ASSERT_TRUE(test_support::wait_healthy(s.port)) << s.process->stderr_text();
    const std::string base = "http://127.0.0.1:" + std::to_string(s.port);
    auto health = run_shell("curl -s --http2-prior-knowledge -w ' %{http_version}' " + base + "/healthz");
    EXPECT_EQ(health.output, "ok 2");
    auto page =
        run_shell("curl -s --http2-prior-knowledge -H 'Authorization: Bearer pw' -w '%{http_version}' " + base + "/");
    EXPECT_NE(page.output.find("<title>Pylk Computer Stream</title>"), std::string::npos) << page.output;
    EXPECT_EQ(page.output.substr(page.output.size() - 1), "2");
    auto head = run_shell("curl -sI --http2-prior-knowledge -H 'Authorization: Bearer pw' " + base + "/");
    EXPECT_NE(head.output.find("HTTP/2 200"), std::string::npos) << head.output;
    EXPECT_NE(head.output.find("cache-control: no-cache"), std::string::npos) << head.output;
    auto refused = run_shell("curl -s --http2-prior-knowledge -o /dev/null -w '%{http_code}' " + base + "/");
    EXPECT_EQ(refused.output, "401");
    // The same port still speaks HTTP/1.1.
    EXPECT_EQ(run_shell("curl -s --http1.1 -w ' %{http_version}' " + base + "/healthz").output, "ok 1.1");
}

}  // namespace

namespace {

// The viewer's WebSocket in the HTTP/2 form (extended CONNECT), on the plain port and
// over TLS: the session answers with its hello and pings like over HTTP/1.1.
TEST(Http2, WebSocketSessionGetsTheHello) {
    test_support::TempDir dir;
    for (bool tls : {false, true}) {
        std::vector<std::string> args;
        if (tls) args.push_back("--tls");
        auto s = start_pylk(args, {{"PYLK_PASSWORD", "pw"}, {"PYLK_TLS_DIR", dir.path().string()}});
        ASSERT_TRUE(s.process->wait_for_stderr("listening on")) << s.process->stderr_text();
        test_support::H2Client client(s.port, {tls, {}, false});
        ASSERT_TRUE(client.extended_connect_allowed());

        auto refused = client.open_websocket("/ws");
        EXPECT_EQ(refused.reply.status, 401u);

        auto ws = client.open_websocket("/ws?token=pw");
        ASSERT_EQ(ws.reply.status, 200u) << s.process->stderr_text();
        // The first video frames (binary) may come before the first ping: only the text
        // messages are looked at.
        bool hello = false, ping = false;
        for (int i = 0; i < 200 && !(hello && ping); ++i) {
            auto message = client.ws_receive(ws);
            ASSERT_TRUE(message) << s.process->stderr_text();
            if (message->binary) continue;
            hello = hello || message->data.find(R"("t":"hello")") != std::string::npos;
            ping = ping || message->data.rfind(R"({"t":"ping","s":)", 0) == 0;
        }
        EXPECT_TRUE(hello);
        EXPECT_TRUE(ping);
        // A command on the same stream reaches the session (the reply to "po" is silent;
        // the session must simply stay up).
        client.ws_send(ws, false, "po,1");
        EXPECT_TRUE(client.ws_receive(ws));
        client.ws_send_close(ws);
        EXPECT_TRUE(client.ws_ended(ws));
        EXPECT_TRUE(s.process->wait_for_stderr("disconnected")) << s.process->stderr_text();
    }
}

}  // namespace
