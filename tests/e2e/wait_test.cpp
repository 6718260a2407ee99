// /wait on the shipped binary: behind sign-in, its answer and its errors. The waiting
// itself is tested in-process, where the test marks the tiles.
#include "e2e/pylk_server.h"
#include "support/build_file.h"

#include <nlohmann/json.hpp>

using e2e::PylkServer;
using nlohmann::json;

TEST(Wait, AnswersSignedInViewersOnTheShippedBinary) {
    PylkServer server({}, PYLK_BINARY);
    ASSERT_TRUE(server.healthy);
    EXPECT_EQ(test_support::http_request(server.port, "GET", "/wait?idle=0").status, 401u);

    auto now = server.get("/wait?idle=0");
    EXPECT_EQ(now.status, 200u);
    EXPECT_EQ(now.header("content-type"), "application/json");
    EXPECT_EQ(now.header("cache-control"), "no-store");
    auto j = json::parse(now.body);
    EXPECT_EQ(now.body.rfind(R"({"changed":false,"seq":)", 0), 0u) << now.body;
    EXPECT_EQ(j["timed_out"], false);

    // Nothing can change after the largest seq: the wait runs into its timeout.
    auto timed_out = json::parse(server.get("/wait?change=1&timeout=50&since=18446744073709551615").body);
    EXPECT_EQ(timed_out["timed_out"], true);
    EXPECT_EQ(timed_out["changed"], false);
    EXPECT_GE(timed_out["waited_ms"].get<std::uint64_t>(), 50u);

    auto off = server.get("/wait?region=4294967295,0,1,1");
    EXPECT_EQ(off.status, 400u);
    EXPECT_EQ(off.body, R"({"error":"region is off screen"})");
    EXPECT_EQ(server.get("/wait?timeout=soon").body, R"({"error":"timeout must be a whole number of milliseconds"})");
}
