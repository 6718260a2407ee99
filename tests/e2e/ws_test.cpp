// Viewers' WebSockets against the real server: sign-in, the hello, pings, every command
// reaching the desktop services of the recording build, malformed input, read-only.
#include "e2e/pylk_server.h"
#include "support/build_file.h"

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using e2e::PylkServer;
using nlohmann::json;
using test_support::WsClient;

namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) { return {list.begin(), list.end()}; }

// The client's entry in /stats, once `ready` holds for it.
json stats_client(PylkServer& server, std::uint64_t id, const std::function<bool(const json&)>& ready) {
    json client;
    for (int i = 0; i < 1000; ++i) {
        auto stats = json::parse(server.get("/stats").body);
        for (const auto& c : stats["clients"])
            if (c["id"] == id) client = c;
        if (!client.is_null() && ready(client)) break;
        if (i == 999) ADD_FAILURE() << server.get("/stats").body << "\n" << server.process->stderr_text();
        std::this_thread::sleep_for(10ms);
    }
    return client;
}

// Reads until a ping comes (the session is alive and its sender works).
bool pinged(WsClient& viewer) {
    while (auto message = viewer.read())
        if (!message->binary && message->data.rfind(R"({"t":"ping",)", 0) == 0) return true;
    return false;
}

std::uint64_t client_id(PylkServer& server, std::size_t already_connected) {
    std::string needle = "client " + std::to_string(already_connected + 1) + " connected";
    EXPECT_TRUE(server.process->wait_for_stderr(needle)) << server.process->stderr_text();
    return already_connected + 1;
}

}  // namespace

TEST(WsSession, SignInHelloCachedCursorAndPings) {
    PylkServer server({"--microphone-enabled"});
    ASSERT_TRUE(server.healthy);
    // The upgrade sits behind sign-in; a plain GET is no upgrade.
    EXPECT_EQ(test_support::ws_upgrade_status(server.port, "/ws"), 401u);
    EXPECT_EQ(test_support::ws_upgrade_status(server.port, "/ws", {{"Authorization", "Bearer nope"}}), 401u);
    EXPECT_EQ(test_support::ws_upgrade_status(server.port, "/ws?token=nope"), 401u);
    auto plain = server.get("/ws");
    EXPECT_EQ(plain.status, 426u);
    EXPECT_EQ(plain.header("upgrade"), "websocket");

    // The browser's way: the page's token carried over.
    WsClient viewer(server.port, "/ws?token=" + e2e::password);
    auto hello = viewer.read();
    ASSERT_TRUE(hello);
    EXPECT_FALSE(hello->binary);
    // Compact, keys in byte order; the picture's size and stripes come from the capture.
    auto j = json::parse(hello->data);
    EXPECT_EQ(hello->data, j.dump());
    for (auto key : {"w", "h", "stripes"}) EXPECT_TRUE(j.contains(key)) << key;
    j.erase("w");
    j.erase("h");
    j.erase("stripes");
    EXPECT_EQ(j.dump(), R"({"audio":true,"files":{"dir":"Downloads","download":true,"drop":false,"upload":true},)"
                        R"("mic":true,"os":"linux","t":"hello"})");
    auto cursor = viewer.read();
    ASSERT_TRUE(cursor);
    EXPECT_TRUE(cursor->binary);
    EXPECT_EQ(cursor->data, std::string("\x03\0\0\0\0\0\0\0\0\0\0\0\0\x01", 14));
    std::vector<std::uint64_t> stamps;
    for (int i = 0; i < 3; ++i) {
        auto ping = viewer.read();
        ASSERT_TRUE(ping);
        auto j = json::parse(ping->data);
        EXPECT_EQ(ping->data, R"({"t":"ping","s":)" + std::to_string(j["s"].get<std::uint64_t>()) + "}");
        stamps.push_back(j["s"]);
    }
    EXPECT_LT(stamps[0], stamps[1]);
    EXPECT_LT(stamps[1], stamps[2]);
    EXPECT_TRUE(server.process->wait_for_stderr("client 1 connected"));

    // Bearer works as well; every session gets a new client id.
    auto second = server.connect();
    EXPECT_TRUE(second->read_text_skipping_pings());
    EXPECT_TRUE(server.process->wait_for_stderr("client 2 connected"));

    // Leaving releases what the viewer held, gives up its microphone and leaves the Hub.
    viewer.close();
    EXPECT_TRUE(server.process->wait_for_stderr("client 1 disconnected", std::chrono::seconds(30)))
        << server.process->stderr_text();
    EXPECT_EQ(server.lines_until("input release-all"), std::vector<std::string>{"input release-all"});
    EXPECT_EQ(server.lines_until("mic mic-off 1"), std::vector<std::string>{"mic mic-off 1"});
    auto clients = json::parse(server.get("/stats").body)["clients"];
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0]["id"], 2);
}

TEST(WsSession, CommandsReachTheDesktopServices) {
    PylkServer server({"--microphone-enabled"});
    ASSERT_TRUE(server.healthy);
    auto viewer = server.connect();
    ASSERT_TRUE(viewer->read_text_skipping_pings());  // the hello
    const auto id = client_id(server, 0);

    struct Case {
        std::string text;                  // a text command, or
        std::vector<std::uint8_t> binary;  // a binary message
        std::vector<std::string> lines;    // what the input thread records
    };
    const std::vector<Case> cases = {
        {"m,10,20", {}, {"input move 10 20"}},
        {"m, -5 ,+7,9", {}, {"input move -5 7"}},
        {"m,1", {}, {}},
        {"b,1,1", {}, {"input button 1 down"}},
        {"b,1,2", {}, {"input button 1 up"}},
        {"b,300,1", {}, {}},
        {"k,65293,1", {}, {"input key 65293 down"}},
        {"k,65293,0", {}, {"input key 65293 up"}},
        {"s,0,-3", {}, {"input wheel 0 -3"}},
        {"sp,0.5,-120.25", {}, {"input scroll 0.5 -120.25"}},
        {"c,a,b, c", {}, {R"(input clip-text "a,b, c")"}},
        {"c", {}, {R"(input clip-text "")"}},
        {"r", {}, {"input release-all"}},
        {"", bytes({17, 0x89, 'P', 'N', 'G'}), {"input clip-png 89504e47"}},
        {"", bytes({17}), {}},
        {"", bytes({42, 1, 2}), {}},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        ASSERT_TRUE(c.binary.empty() ? viewer->send_text(c.text) : viewer->send_binary(c.binary));
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    }
    viewer->send_text("k,1234567,1");
    expected.push_back("input key 1234567 down");
    EXPECT_EQ(server.lines_until(expected.back()), expected);

    // The microphone: taken, fed with Opus and PCM, given up.
    const std::string n = std::to_string(id);
    viewer->send_text("mi,1");
    EXPECT_EQ(viewer->read_text_skipping_pings(), R"({"t":"mic","on":true})");
    viewer->send_binary(bytes({18, 0xfc, 0xff}));
    viewer->send_binary(bytes({19, 0x01, 0x00, 0xff, 0x7f}));
    viewer->send_binary(bytes({18}));
    viewer->send_text("mi,0");
    EXPECT_EQ(server.lines_until("mic mic-off " + n),
              (std::vector<std::string>{"mic mic-on " + n, "mic mic-opus " + n + " fcff",
                                        "mic mic-pcm " + n + " 0100ff7f", "mic mic-off " + n}));

    // Switches show in /stats: video on, and round trips from the answers to pings.
    viewer->send_text("v,1");
    viewer->send_text("po,1");
    auto client = stats_client(server, id, [](const json& c) { return c["video"] == true && c["min_rtt_ms"] > 0; });
    EXPECT_EQ(client["video"], true);
    EXPECT_GT(client["min_rtt_ms"].get<std::uint64_t>(), 0u);
    viewer->send_text("v,0");
    client = stats_client(server, id, [](const json& c) { return c["video"] == false; });
    EXPECT_EQ(client["video"], false);
}

TEST(WsSession, MalformedMessagesLeaveTheSessionAndTheServerWorking) {
    PylkServer server({});
    ASSERT_TRUE(server.healthy);
    // The server numbers sessions as it registers them, which for two connections made at
    // once may be in either order: a must be client 1 before b connects.
    auto a = server.connect();
    client_id(server, 0);
    auto b = server.connect();
    ASSERT_TRUE(a->read_text_skipping_pings());
    ASSERT_TRUE(b->read_text_skipping_pings());

    const std::string digits(1 << 20, '9');
    const std::vector<std::string> ignored = {
        "",
        ",",
        ",,,",
        "m",
        "m,",
        "m,,",
        "m,x,y",
        "m,1.5,2",
        "m,99999999999999999999,1",
        "m," + digits + ",1",
        "b,-1,1",
        "b,256,1",
        "k,4294967296,1",
        "k,1,-1",
        "s,2147483648,0",
        "sp,1e999,0",
        "sp,nan,1",
        "sp,,",
        "a,-1",
        "a,4294967296",
        "po,-1",
        "po,18446744073709551616",
        "sz,1,1",
        "mi,1",
        "zz,1",
        "xyz",
        "\xE2\x82\xAC",
        std::string(1000, ','),
        std::string("m\0,1,2", 6),
    };
    for (const auto& text : ignored) ASSERT_TRUE(a->send_text(text)) << text.substr(0, 20);
    for (const auto& binary : {bytes({}), bytes({0}), bytes({255, 1, 2}), bytes({17}), bytes({18, 1}), bytes({19, 1})})
        ASSERT_TRUE(a->send_binary(binary));
    // A large clipboard text is no error.
    ASSERT_TRUE(a->send_text("c," + digits));
    a->send_text("k,1,1");
    auto lines = server.lines_until("input key 1 down");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), std::string("input clip-text \"\"").size() + digits.size());
    // The session goes on: pings keep coming.
    EXPECT_TRUE(pinged(*a));

    // Text that is not UTF-8 breaks the WebSocket protocol: that session is closed
    // with 1007, and only that one.
    ASSERT_TRUE(a->send_text("c,\xFF\xFE"));
    while (a->read()) {}
    EXPECT_EQ(a->close_code(), 1007u);
    a.reset();
    EXPECT_TRUE(server.process->wait_for_stderr("client 1 disconnected", std::chrono::seconds(30)))
        << server.process->stderr_text();
    EXPECT_EQ(server.lines_until("input release-all"), std::vector<std::string>{"input release-all"});

    // A message above 64 MiB is refused with 1009 as soon as its frame header announces
    // it. Only the header is sent, so nothing unread is left at the server when it closes
    // and the close frame surely arrives.
    auto c = server.connect();
    ASSERT_TRUE(c->read_text_skipping_pings());
    ASSERT_TRUE(c->send_binary_frame_header((64u << 20) + 1));
    while (c->read(std::chrono::seconds(30))) {}
    EXPECT_EQ(c->close_code(), std::optional<unsigned>(1009u));
    c.reset();
    EXPECT_TRUE(server.process->wait_for_stderr("client 3 disconnected", std::chrono::seconds(30)))
        << server.process->stderr_text();

    // The other session and the server work on.
    ASSERT_TRUE(b->send_text("m,3,4"));
    EXPECT_EQ(server.lines_until("input move 3 4"), (std::vector<std::string>{"input release-all", "input move 3 4"}));
    EXPECT_TRUE(pinged(*b));
    auto d = server.connect();
    EXPECT_TRUE(d->read_text_skipping_pings());
    EXPECT_EQ(server.get("/healthz").status, 200u);
}

TEST(WsSession, ReadOnlySessionsOnlyWatch) {
    PylkServer server({"--read-only", "--microphone-enabled", "--enable-resize"});
    ASSERT_TRUE(server.healthy);
    auto viewer = server.connect();
    auto hello = viewer->read_text_skipping_pings();
    ASSERT_TRUE(hello);
    EXPECT_EQ(json::parse(*hello)["readOnly"], true);
    const auto id = client_id(server, 0);

    for (auto text : {"m,1,2", "b,1,1", "k,65,1", "s,1,1", "sp,1,1", "c,x", "r", "mi,1", "sz,800,600"})
        ASSERT_TRUE(viewer->send_text(text));
    for (const auto& binary : {bytes({17, 1, 2}), bytes({18, 1, 2}), bytes({19, 1, 2})})
        ASSERT_TRUE(viewer->send_binary(binary));
    // Watching works.
    viewer->send_text("v,1");
    viewer->send_text("po,1");
    viewer->send_text("a,5");
    viewer->send_text("kf");
    viewer->send_text("au,1");
    auto client = stats_client(server, id, [](const json& c) { return c["video"] == true && c["min_rtt_ms"] > 0; });
    EXPECT_EQ(client["video"], true);
    EXPECT_GT(client["min_rtt_ms"].get<std::uint64_t>(), 0u);

    // Leaving still releases input and microphone; nothing else reached them.
    viewer->close();
    EXPECT_EQ(server.lines_until("input release-all"), std::vector<std::string>{"input release-all"});
    EXPECT_EQ(server.lines_until("mic mic-off " + std::to_string(id)),
              std::vector<std::string>{"mic mic-off " + std::to_string(id)});
}

// The shipped binary: a viewer that signs in gets the hello and pings. (Only commands
// that leave the desktop alone: this binary's input service acts on a real one.)
TEST(WsSession, ShippedBinaryServesViewers) {
    PylkServer server({}, PYLK_BINARY);
    ASSERT_TRUE(server.healthy);
    auto viewer = server.connect();
    auto hello = viewer->read_text_skipping_pings();
    ASSERT_TRUE(hello);
    auto j = json::parse(*hello);
    EXPECT_EQ(j["t"], "hello");
    EXPECT_EQ(j["mic"], false);
    for (auto text : {"v,1", "kf", "po,1", "zz"}) ASSERT_TRUE(viewer->send_text(text));
    EXPECT_TRUE(pinged(*viewer));
    EXPECT_TRUE(pinged(*viewer));
}
