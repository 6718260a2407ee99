// The worker's IPC server as its own process (nimbra-driver ipc-serve), called by the
// driver's ipc-call and by raw loopback clients that misbehave.
#include "../../wrapper/src/pylk_proc/tests/run_async.h"
#include "service_ipc/client.h"
#include "service_ipc/envelope.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

using namespace std::chrono_literals;
using namespace nimbra::service_ipc;
using test_support::Process;

namespace {

// Memory held by a process: its resident size now, or the largest it has been.
std::size_t memory_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
    return 0;
}

class IpcDriver : public testing::Test {
protected:
    std::map<std::string, std::optional<std::string>> env() const {
        // The sanitizer's quarantine would keep every freed buffer; the flood measures ours.
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        return {{"ProgramData", dir_.path().string()},
                {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=4"},
                {"LC_ALL", "C.UTF-8"}};
    }
    std::uint16_t serve() {
        worker_ = std::make_unique<Process>(Process::Spec{NIMBRA_DRIVER, {"ipc-serve", "--relay", "ws://127.0.0.1:9"}, env()});
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            std::smatch m;
            const std::string out = worker_->stdout_text();
            static const std::regex port(R"re("port":(\d+)\})re");
            if (std::regex_search(out, m, port)) return static_cast<std::uint16_t>(std::stoul(m[1]));
            if (worker_->wait_exit(10ms)) break;
        }
        ADD_FAILURE() << "ipc-serve did not start: " << worker_->stderr_text();
        return 0;
    }
    // ipc-call's output line and exit code.
    std::pair<std::string, int> ipc_call_process(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"ipc-call"};
        all.insert(all.end(), args.begin(), args.end());
        Process p(Process::Spec{NIMBRA_DRIVER, all, env()});
        auto code = p.wait_exit(60s);
        return {p.stdout_text(), code.value_or(-1)};
    }
    std::filesystem::path endpoint() const { return dir_ / "nimbra-support" / "ipc.json"; }
    common::Result<IpcReply> call(IpcCommand command) { return runner_.run(ipc_call(endpoint(), std::move(command))); }

    test_support::TempDir dir_;
    std::unique_ptr<Process> worker_;
    nimbra::test::AsyncRunner runner_;
};

TEST_F(IpcDriver, ServeAndCallFromAnotherProcess) {
    ASSERT_NE(serve(), 0);
    auto [state, code] = ipc_call_process({"get_state"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(state.rfind(R"({"kind":"state","snapshot":{"phase":"idle","relay_url":"ws://127.0.0.1:9",)", 0), 0u) << state;

    auto [accepted, code2] = ipc_call_process({"set_auto_accept", R"({"auto_accept":true})"});
    EXPECT_EQ(code2, 0);
    EXPECT_NE(accepted.find(R"("auto_accept":true)"), std::string::npos) << accepted;
    auto [refused, code3] = ipc_call_process({"set_read_only", R"({"read_only":"x"})"});
    EXPECT_EQ(refused, "invalid type: string \"x\", expected a boolean\n");
    EXPECT_EQ(code3, 1);

    // A wrong token: the file rewritten with the right port and another token.
    std::string text;
    {
        std::ifstream in(endpoint());
        text.assign((std::istreambuf_iterator<char>(in)), {});
    }
    auto info = read_endpoint_info(text);
    ASSERT_TRUE(info) << info.error();
    info->token[10] = info->token[10] == 'a' ? 'b' : 'a';
    std::ofstream(endpoint()) << write_endpoint_info(*info);
    auto [unauthorized, code4] = ipc_call_process({"get_state"});
    EXPECT_EQ(unauthorized, "{\"kind\":\"error\",\"message\":\"Unauthorized\"}\n");
    EXPECT_EQ(code4, 0);

    worker_->signal(SIGTERM);
    EXPECT_EQ(worker_->wait_exit(60s), 0);
    EXPECT_FALSE(std::filesystem::exists(endpoint()));
    auto [gone, code5] = ipc_call_process({"get_state"});
    EXPECT_EQ(gone, "Service-IPC-Datei nicht gefunden\n");
    EXPECT_EQ(code5, 1);
}


TEST_F(IpcDriver, AFloodWithoutLineFeedsNeitherGrowsTheWorkerNorShutsOutOthers) {
    const std::uint16_t port = serve();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(call(IpcCommand{cmd::GetState{}}));
    const std::size_t before = memory_kib(worker_->pid(), "VmRSS");

    std::atomic<int> done{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 200; ++i) {
        flood.emplace_back([&] {
            const std::string mebibyte(1 << 20, 'x');
            test_support::LoopbackClient(port).send(mebibyte);  // the worker closes after the longest line it takes
            done.fetch_add(1);
        });
    }
    // Asked while the flood runs: answered within the client's own limits.
    int answered = 0;
    while (done.load() < 200) {
        auto reply = call(IpcCommand{cmd::GetState{}});
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_TRUE(std::holds_alternative<reply::State>(*reply));
        ++answered;
    }
    for (auto& t : flood) t.join();
    EXPECT_GE(answered, 1);
    const std::size_t peak = memory_kib(worker_->pid(), "VmHWM");
    EXPECT_LT(peak, before + 70 * 1024) << "before " << before << " KiB, peak " << peak << " KiB";
}

// The sockets a process holds open.
std::size_t open_sockets(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_error;
        n += std::filesystem::read_symlink(fd.path(), link_error).string().rfind("socket:", 0) == 0;
    }
    return n;
}

TEST_F(IpcDriver, SilentConnectionsHeldOpenDoNotShutOutOthers) {
    const std::uint16_t port = serve();
    ASSERT_NE(port, 0);
    const std::size_t idle_sockets = open_sockets(worker_->pid());
    std::vector<std::unique_ptr<test_support::LoopbackClient>> silent;
    for (int i = 0; i < 100; ++i) silent.push_back(std::make_unique<test_support::LoopbackClient>(port));
    // 64 are served (and timed out after 3 s), the rest wait behind them like this call.
    std::atomic<bool> called{false};
    std::optional<common::Result<IpcReply>> reply;
    std::thread caller([&] {
        reply.emplace(call(IpcCommand{cmd::GetState{}}));
        called = true;
    });
    std::size_t most = 0;
    while (!called) {
        most = std::max(most, open_sockets(worker_->pid()));
        std::this_thread::sleep_for(5ms);
    }
    caller.join();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(*reply) << reply->error();
    EXPECT_LE(most, idle_sockets + 64) << "the worker held more connections than it serves at once";
    EXPECT_GE(most, idle_sockets + 32) << "the silent connections were never taken";
    silent.clear();
}

}  // namespace
