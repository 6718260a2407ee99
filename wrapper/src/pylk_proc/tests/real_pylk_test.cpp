// The real pylk as our child on a private X server.
#include "pylk_proc/local_server.h"
#include "pylk_proc/tests/run_async.h"
#include "support/build_file.h"
#include "support/http_client.h"
#include "support/xvfb.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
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
    EXPECT_EQ(
        test_support::http_request(server.port, "GET", "/", {{"Authorization", "Bearer " + server.password}}).status,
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

// Another process takes the port between its reservation and pylk's bind: pylk ends at its
// start with the words of its listener, and the start goes on with another port. A port that
// is taken at every attempt fails the start after the last one, with pylk's words.
TEST_F(RealPylk, AStartWhosePortWasTakenGoesOnWithAnotherPort) {
    asio::io_context io;
    asio::ip::tcp::acceptor held(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t taken = held.local_endpoint().port();

    int picks = 0;
    auto first_taken = [&]() -> common::Result<std::uint16_t> {
        return ++picks == 1 ? common::Result<std::uint16_t>(taken) : reserve_loopback_port();
    };
    auto result = runner_.run(start_local_server(options(), {}, 60s, first_taken));
    ASSERT_TRUE(result.ok()) << result.error();
    LocalServer server = std::move(*result);
    EXPECT_EQ(picks, 2);
    EXPECT_NE(server.port, taken);
    EXPECT_EQ(test_support::http_request(server.port, "GET", "/healthz").status, 200u);
    runner_.run(stop_local_server(server));

    picks = 0;
    auto always_taken = [&]() -> common::Result<std::uint16_t> {
        ++picks;
        return taken;
    };
    auto failed = runner_.run(start_local_server(options(), {}, 60s, always_taken));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(picks, port_attempts);
    EXPECT_TRUE(failed.error().starts_with("pylk wurde beim Start beendet (1): ")) << failed.error();
    EXPECT_NE(failed.error().find(fmt::format("bind 127.0.0.1:{}: Address already in use", taken)), std::string::npos)
        << failed.error();
}

// Only pylk's own words for its listener's port count as a lost port.
TEST(LostItsPort, PylksWordsForThatPortOnly) {
    const std::pair<std::string, bool> tails[] = {
        {"error: bind 127.0.0.1:4100: Address already in use", true},
        {"a | b | error: bind 127.0.0.1:4100: Eine Socketadresse darf nur einmal verwendet werden.", true},
        {"error: bind 127.0.0.1:41000: Address already in use", false},
        {"error: bind 127.0.0.1:4101: Address already in use", false},
        {"error: no displays", false},
        {"", false},
    };
    for (const auto& [tail, lost] : tails) {
        SCOPED_TRACE(tail);
        EXPECT_EQ(lost_its_port(LocalServerExit{tail, 1, 0}, 4100), lost);
    }
}

}  // namespace
}  // namespace nimbra::pylk_proc
