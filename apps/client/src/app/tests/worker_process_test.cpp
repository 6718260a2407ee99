// The built Nimbra-Support in its --service-worker mode, as the service starts it: its own
// data folder, our relay, the real pylk it carries on a private Xvfb; the window's side of
// the IPC asks it, Ctrl+C ends it.
#include "service_ipc/client.h"
#include "service_ipc/envelope.h"
#include "support/async_runtime.h"
#include "support/build_file.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>

namespace nimbra {
namespace {

using namespace std::chrono_literals;
namespace ipc = service_ipc;

std::optional<controller::SessionSnapshot> worker_state(const std::filesystem::path& endpoint) {
    test_support::AsyncRuntime caller(1);
    return caller.run(
        [](std::filesystem::path file) -> boost::asio::awaitable<std::optional<controller::SessionSnapshot>> {
            auto ask = ipc::ipc_call(std::move(file), ipc::cmd::GetState{});
            auto reply = co_await std::move(ask);
            if (!reply) co_return std::nullopt;
            auto* state = std::get_if<ipc::reply::State>(&*reply);
            if (!state) co_return std::nullopt;
            co_return *state->snapshot;
        }(endpoint));
}

TEST(ServiceWorkerProcess, RegistersServesIpcAndOnCtrlCClosesTheSessionBeforeItsEndpoint) {
    if (::geteuid() != 0) GTEST_SKIP() << "the worker runs as the administrator";
    test_support::TempDir data;
    const auto service_dir = data.path() / "nimbra-support";
    const auto endpoint = service_dir / "ipc.json";
    std::filesystem::create_directories(service_dir);
    // A blank relay is no relay: the worker takes the resolved one.
    std::ofstream(service_dir / "service.json") << R"({"relay_url":"   ","audio_enabled":false})";

    test_support::Xvfb xvfb(1024, 768);
    test_support::RelayProcess relay(NIMBRA_RELAY, 0);
    test_support::Process worker({NIMBRA_SUPPORT,
                                  {"--service-worker", "--device-id", "worker-test-0123456789"},
                                  {{"ProgramData", data.path().string()},
                                   {"PYLK_SUPPORT_RELAY", relay.tunnel_url()},
                                   {"DISPLAY", xvfb.display()},
                                   {"NO_COLOR", "1"},
                                   {"NIMBRA_LOG", std::nullopt},
                                   {"XDG_SESSION_ID", std::nullopt}}});

    ASSERT_TRUE(relay.logged("register")) << worker.stdout_text();
    std::optional<controller::SessionSnapshot> state;
    ASSERT_TRUE(test_support::eventually([&] {
        state = worker_state(endpoint);
        return state && state->phase == controller::SessionPhase::connected;
    })) << worker.stdout_text();
    EXPECT_EQ(state->relay_url, relay.tunnel_url());
    EXPECT_TRUE(state->read_only);  // control is not allowed by default
    EXPECT_TRUE(state->session_code.has_value());

    // The token file: the administrator's alone when no user session is named.
    struct stat info {};
    ASSERT_EQ(::stat(endpoint.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);

    worker.signal(SIGINT);
    auto code = worker.wait_exit(60s);
    ASSERT_TRUE(code.has_value()) << worker.stdout_text();
    EXPECT_EQ(*code, 0) << worker.stdout_text();
    EXPECT_TRUE(relay.logged("close_session", 10s)) << relay.process().stdout_text();
    EXPECT_FALSE(std::filesystem::exists(endpoint));
    EXPECT_EQ(worker.stdout_text().find("exited with error"), std::string::npos) << worker.stdout_text();
}

}  // namespace
}  // namespace nimbra
