// The relay's update API as plain HTTP clients see it.
#include "relay.h"

#include "support/http_client.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace nimbra::relay {
namespace {

using test_support::http_request;

TEST(UpdateApi, ServesTheManifestAndPlainFileNames) {
    test_support::TempDir dir;
    std::ofstream(dir / "pkg.zip", std::ios::binary) << std::string("PK\x03\x04 package", 12);
    std::ofstream(dir / ".hidden") << "secret";
    auto relay = Relay::start({.update_dir = dir.path()});
    ASSERT_TRUE(relay) << relay.error();
    const auto port = (*relay)->port();

    EXPECT_EQ(http_request(port, "GET", "/api/client/update").status, 404u) << "no update.json yet";
    std::ofstream(dir / "update.json") << R"({"payload":"{}","signature":""})";
    auto manifest = http_request(port, "GET", "/api/client/update?ignored=1");
    EXPECT_EQ(manifest.status, 200u);
    EXPECT_EQ(manifest.body, R"({"payload":"{}","signature":""})");
    EXPECT_EQ(manifest.header("content-type"), "application/json");

    struct Case {
        const char* method;
        const char* target;
        unsigned status;
    };
    const Case cases[] = {
        {"POST", "/api/client/update", 405}, {"PUT", "/downloads/pkg.zip", 405},
        {"GET", "/downloads/pkg.zip", 200},  {"GET", "/downloads/missing.zip", 404},
        {"GET", "/downloads/.hidden", 404},  {"GET", "/downloads/../update.json", 404},
        {"GET", "/downloads/%2e%2e", 404},   {"GET", "/downloads/", 404},
        {"GET", "/api/client/other", 404},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http_request(port, c.method, c.target).status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(http_request(port, "GET", "/downloads/pkg.zip").body, std::string("PK\x03\x04 package", 12));
    EXPECT_EQ(http_request(port, "POST", "/api/client/update").header("allow"), "GET");

    auto requests = (*relay)->update_api().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/client/update");
}

TEST(UpdateApi, WithoutAFolderItsPathsAreNotFound) {
    auto relay = Relay::start({});
    ASSERT_TRUE(relay) << relay.error();
    EXPECT_EQ(http_request((*relay)->port(), "GET", "/api/client/update").status, 404u);
    EXPECT_TRUE((*relay)->update_api().requests().empty());
}

TEST(UpdateApi, ScriptedAnswersChunkedAndRedirects) {
    auto relay = Relay::start({});
    ASSERT_TRUE(relay) << relay.error();
    (*relay)->update_api().script([](const UpdateRequestRecord& r) -> std::optional<ScriptedAnswer> {
        if (r.target == "/chunked") return ScriptedAnswer{.body = "hello world", .chunked = true, .piece = 4};
        if (r.target == "/moved") return ScriptedAnswer::redirect("/chunked", 308);
        return ScriptedAnswer{.status = 418, .body = "teapot"};
    });
    const auto port = (*relay)->port();
    auto chunked = http_request(port, "GET", "/chunked");
    EXPECT_EQ(chunked.status, 200u);
    EXPECT_EQ(chunked.header("transfer-encoding"), "chunked");
    EXPECT_EQ(chunked.body, "hello world");
    auto moved = http_request(port, "GET", "/moved");
    EXPECT_EQ(moved.status, 308u);
    EXPECT_EQ(moved.header("location"), "/chunked");
    EXPECT_EQ(http_request(port, "DELETE", "/x").status, 418u);
}

}  // namespace
}  // namespace nimbra::relay
