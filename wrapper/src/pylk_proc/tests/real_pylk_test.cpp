// The real pylk as our child on a private X server.
#include "pylk_proc/local_server.h"
#include "pylk_proc/tests/run_async.h"
#include "support/build_file.h"
#include "support/http_client.h"
#include "support/xvfb.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace nimbra::pylk_proc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::vector<std::string> nul_separated(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, '\0');) parts.push_back(part);
    return parts;
}

class RealPylk : public testing::Test {
protected:
    void SetUp() override { ::setenv("DISPLAY", xvfb_.display().c_str(), 1); }
    LocalServerOptions options() {
        LocalServerOptions o;
        o.pylk_bin = PYLK_BINARY;
        return o;
    }
    test_support::Xvfb xvfb_;
    test::AsyncRunner runner_;
};

TEST_F(RealPylk, RunsWithTheSessionsArgumentsPasswordAndGroup) {
    auto o = options();
    o.read_only = true;
    o.extra_args = {"--enable-clipboard=false"};
    auto result = runner_.run(start_local_server(o, {}, 60s));
    ASSERT_TRUE(result.ok()) << result.error();
    LocalServer server = std::move(*result);
    long pid = *server.pid;

    EXPECT_EQ(test_support::http_request(server.port, "GET", "/healthz").status, 200u);
    EXPECT_EQ(test_support::http_request(server.port, "GET", "/").status, 401u);
    EXPECT_EQ(test_support::http_request(server.port, "GET", "/", {{"Authorization", "Bearer " + server.password}}).status,
              200u);

    auto expected = server_args(o, server.port);
    expected.insert(expected.begin(), PYLK_BINARY);
    EXPECT_EQ(nul_separated("/proc/" + std::to_string(pid) + "/cmdline"), expected);
    auto env = nul_separated("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_NE(std::find(env.begin(), env.end(), "PYLK_PASSWORD=" + server.password), env.end());
    EXPECT_EQ(::getpgid(pid), pid);

    runner_.run(stop_local_server(server));
    EXPECT_TRUE(test::wait_gone(pid));
}

TEST_F(RealPylk, AKilledChildIsReportedWithItsLastLines) {
    auto exits = std::make_shared<ExitChannel>(runner_.context(), 4);
    auto result = runner_.run(start_local_server(options(), exits, 60s));
    ASSERT_TRUE(result.ok()) << result.error();
    LocalServer server = std::move(*result);
    ::kill(static_cast<pid_t>(*server.pid), SIGKILL);
    auto [ec, notice] = runner_.run(exits->async_receive(asio::as_tuple(asio::use_awaitable)));
    ASSERT_FALSE(ec);
    EXPECT_EQ(notice.code, 137);
    EXPECT_NE(notice.tail, "") << "pylk's own start-up lines";
    EXPECT_EQ(notice.server_id, server.server_id);
}

}  // namespace
}  // namespace nimbra::pylk_proc
