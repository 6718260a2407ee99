// /wait on the shipped binary: behind sign-in, its errors, and a still (here: absent)
// screen. The waiting itself is tested in-process, where the test marks the tiles.
#include "e2e/pylk_server.h"

#include <nlohmann/json.hpp>

using e2e::PylkServer;
using nlohmann::json;

TEST(Wait, AnswersSignedInViewersOnTheShippedBinary) {
    PylkServer server({}, PYLK_BINARY);
    ASSERT_TRUE(server.healthy);
    EXPECT_EQ(test_support::http_request(server.port, "GET", "/wait?idle=0").status, 401u);

    auto still = server.get("/wait?idle=0");
    EXPECT_EQ(still.status, 200u);
    EXPECT_EQ(still.header("content-type"), "application/json");
    EXPECT_EQ(still.header("cache-control"), "no-store");
    auto j = json::parse(still.body);
    EXPECT_EQ(still.body.rfind(R"({"changed":false,"seq":0,"timed_out":false,"waited_ms":)", 0), 0u) << still.body;

    auto timed_out = json::parse(server.get("/wait?change=1&timeout=50").body);
    EXPECT_EQ(timed_out["timed_out"], true);
    EXPECT_GE(timed_out["waited_ms"].get<std::uint64_t>(), 50u);

    // Without a picture no region is on the screen.
    auto off = server.get("/wait?region=0,0,1,1");
    EXPECT_EQ(off.status, 400u);
    EXPECT_EQ(off.body, R"({"error":"region is off screen"})");
    EXPECT_EQ(server.get("/wait?timeout=soon").body, R"({"error":"timeout must be a whole number of milliseconds"})");
}
