// The worker's IPC server as its own process (nimbra-driver ipc-serve), called by the
// driver's ipc-call and by raw loopback clients that misbehave.
#include "../../wrapper/src/pylk_proc/tests/run_async.h"
#include "service_ipc/client.h"
#include "service_ipc/envelope.h"
#include "service_ipc/server.h"
#include "support/build_file.h"
#include "support/loopback.h"
#include "support/proc_state.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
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
    // The worker, started through `launcher` (a program and its arguments) when one is given.
    std::uint16_t serve(std::vector<std::string> launcher = {}) {
        std::vector<std::string> args = {"ipc-serve", "--relay", "ws://127.0.0.1:9"};
        std::string program = NIMBRA_DRIVER;
        if (!launcher.empty()) {
            args.insert(args.begin(), program);
            args.insert(args.begin(), launcher.begin() + 1, launcher.end());
            program = launcher.front();
        }
        worker_ = std::make_unique<Process>(Process::Spec{program, args, env()});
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
    // The most sockets the worker held while the window's reads were answered in time.
    std::size_t most_sockets_while_answered();

    test_support::TempDir dir_;
    std::unique_ptr<Process> worker_;
    nimbra::test::AsyncRunner runner_;
};

TEST_F(IpcDriver, ServeAndCallFromAnotherProcess) {
    ASSERT_NE(serve(), 0);
    auto [state, code] = ipc_call_process({"get_state"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(state.rfind(R"({"kind":"state","snapshot":{"phase":"idle","relay_url":"ws://127.0.0.1:9",)", 0), 0u)
        << state;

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
    // Joined also when an assertion below ends the test early.
    std::vector<std::jthread> flood;
    for (int i = 0; i < 200; ++i) {
        flood.emplace_back([&] {
            const std::string mebibyte(1 << 20, 'x');
            test_support::LoopbackClient(port).send(mebibyte);  // the worker closes after the longest line it takes
            done.fetch_add(1);
        });
    }
    // Asked while the flood runs: answered within the client's own limits. The flood comes
    // from the caller's own account, whose oldest connection still waiting for its line makes
    // way for its next one: on a busy machine that can now and then be a call's, which is
    // then closed unanswered (an end of the stream, or a reset when its line was still
    // unread). Nothing else may go wrong, and calls must get through.
    const auto made_way_for_the_flood = [](const std::string& error) {
        return error == "Service-IPC Verbindung ohne Antwort geschlossen" ||
               error == boost::asio::error::make_error_code(boost::asio::error::connection_reset).message();
    };
    int answered = 0;
    int made_way = 0;
    while (done.load() < 200) {
        auto reply = call(IpcCommand{cmd::GetState{}});
        if (!reply && made_way_for_the_flood(reply.error())) {
            ++made_way;
            continue;
        }
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_TRUE(std::holds_alternative<reply::State>(*reply));
        ++answered;
    }
    for (auto& t : flood) t.join();
    EXPECT_GE(answered, 1) << made_way << " calls made way for the flood";
    const std::size_t peak = memory_kib(worker_->pid(), "VmHWM");
    EXPECT_LT(peak, before + 70 * 1024) << "before " << before << " KiB, peak " << peak << " KiB";
}

using test_support::open_sockets;

TEST_F(IpcDriver, SilentConnectionsHeldOpenDoNotShutOutOthers) {
    const std::uint16_t port = serve();
    ASSERT_NE(port, 0);
    const std::size_t idle_sockets = open_sockets(worker_->pid());
    std::vector<std::unique_ptr<test_support::LoopbackClient>> silent;
    for (int i = 0; i < 100; ++i) silent.push_back(std::make_unique<test_support::LoopbackClient>(port));
    // All are taken (and closed after the time for a line); this call is answered beside them.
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
    EXPECT_LE(most, idle_sockets + max_waiting_connections + 1) << "the worker held more connections than it keeps";
    // One account's share at least: they come from the window's own account here.
    EXPECT_GE(most, idle_sockets + max_connections_per_account) << "the silent connections were never taken";
    silent.clear();
}

// Connections that another local account holds open: whenever the worker closes one, it is
// opened again at once, so that `count` stay held until this object ends. They come from a
// child that has dropped to "nobody" (65534) when `as_nobody` is set. Each sends `line`, if
// one is given, with a receive window as small as the system allows, and never reads.
class IdleFlood {
public:
    IdleFlood(std::uint16_t port, int count, bool as_nobody, std::string_view line = {}) {
        int report[2], control[2];
        if (count > max_count || ::pipe(report) != 0) return;
        if (::pipe(control) != 0) {
            ::close(report[0]);
            ::close(report[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(control[1]);
            hold(port, count, as_nobody, line, report[1], control[0]);
        }
        ::close(report[1]);
        ::close(control[0]);
        control_ = control[1];
        if (pid_ < 0) {
            ::close(report[0]);
            return;
        }
        // One byte once every connection is made.
        pollfd p{report[0], POLLIN, 0};
        char byte = 0;
        ready_ = ::poll(&p, 1, 60'000) == 1 && ::read(report[0], &byte, 1) == 1;
        ::close(report[0]);
    }
    ~IdleFlood() {
        if (control_ >= 0) ::close(control_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    IdleFlood(const IdleFlood&) = delete;
    IdleFlood& operator=(const IdleFlood&) = delete;

    bool ready() const { return ready_; }

private:
    static constexpr int max_count = 1000;

    // The child: only system calls, no allocation (its parent has threads).
    [[noreturn]] static void hold(std::uint16_t port, int count, bool as_nobody, std::string_view line, int report,
                                  int control) {
        if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                          ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(2);
        sockaddr_in worker{};
        worker.sin_family = AF_INET;
        worker.sin_port = htons(port);
        worker.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto open_one = [&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return -1;
            const int tiny = 1;
            const timeval second{1, 0};  // a worker that takes no more does not hold the flood
            if (!line.empty() && (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny) != 0 ||
                                  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second) != 0)) {
                ::close(fd);
                return -1;
            }
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&worker), sizeof worker) != 0) {
                ::close(fd);
                return -1;
            }
            // The worker may close it before it has taken the whole line: that is its right.
            for (std::size_t sent = 0; sent < line.size();) {
                const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            return fd;
        };
        // An answer that arrives is left unread; only the worker's end of the connection counts.
        const short watched = line.empty() ? POLLIN : POLLRDHUP;
        pollfd held[max_count + 1];
        held[0] = pollfd{control, POLLIN, 0};
        for (int i = 1; i <= count; ++i) {
            held[i] = pollfd{open_one(), watched, 0};
            if (held[i].fd < 0) ::_exit(3);
        }
        if (::write(report, "r", 1) != 1) ::_exit(4);
        for (;;) {
            if (::poll(held, static_cast<nfds_t>(count + 1), -1) < 0) continue;
            if (held[0].revents) ::_exit(0);  // the parent is done
            for (int i = 1; i <= count; ++i) {
                if (!held[i].revents) continue;
                ::close(held[i].fd);
                held[i].fd = open_one();
                held[i].revents = 0;
            }
        }
    }

    pid_t pid_ = -1;
    int control_ = -1;
    bool ready_ = false;
};

// What the window asks while a flood is held: each is answered, and not with an error. A
// worker stalled behind the flood would leave the call to the client's own 4 s limit, which
// fails it. The test times nothing itself: under a sanitizer build on a busy machine an
// answer has taken over 2 s.
void expect_answered(const std::function<common::Result<IpcReply>(IpcCommand)>& call) {
    const IpcCommand asks[] = {cmd::GetState{}, cmd::GetConfig{}, cmd::GetLogs{}, cmd::GetChat{}, cmd::GetState{}};
    for (const IpcCommand& ask : asks) {
        SCOPED_TRACE(ipc_op_names[ask.index()]);
        auto reply = call(ask);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_FALSE(std::holds_alternative<reply::Error>(*reply));
    }
}

// Another account sends request lines of nearly the longest length whose error answers
// quote them, and never reads an answer. The worker, with few descriptors, neither keeps
// those connections (each answer is short and its write bounded in time) nor gives up the
// window's connections to make room for them.
std::size_t IpcDriver::most_sockets_while_answered() {
    std::atomic<bool> asking{true};
    std::size_t most = 0;
    std::thread watch([&] {
        while (asking) {
            most = std::max(most, open_sockets(worker_->pid()));
            std::this_thread::sleep_for(5ms);
        }
    });
    expect_answered([&](IpcCommand command) { return call(std::move(command)); });
    asking = false;
    watch.join();
    return most;
}

TEST_F(IpcDriver, AnswersNobodyReadsDoNotPileUpInTheWorker) {
    if (::geteuid() != 0) GTEST_SKIP() << "holding connections as another user needs root";
    const std::uint16_t port = serve({"/usr/bin/prlimit", "--nofile=128:128", "--"});
    ASSERT_NE(port, 0);
    const std::size_t idle_sockets = open_sockets(worker_->pid());
    const std::string line = R"({"token":"x","command":{"op":")" + std::string(262000, 'x') + "\"}}\n";
    IdleFlood flood(port, 160, true, line);
    ASSERT_TRUE(flood.ready());
    const std::size_t most = most_sockets_while_answered();
    // The flood's account keeps its share, plus a connection just accepted before one of
    // its own makes way, the window's call and the worker's attempt to reach its relay.
    EXPECT_LE(most, idle_sockets + max_connections_per_account + 3) << "the flood's connections piled up";
}

TEST_F(IpcDriver, IdleConnectionsOfAnotherUserDoNotStallTheWindow) {
    if (::geteuid() != 0) GTEST_SKIP() << "holding connections as another user needs root";
    const std::uint16_t port = serve();
    ASSERT_NE(port, 0);
    const std::size_t idle_sockets = open_sockets(worker_->pid());
    IdleFlood flood(port, 400, true);
    ASSERT_TRUE(flood.ready());
    const std::size_t most = most_sockets_while_answered();
    // Beyond the waiting room, for a moment each: a connection just accepted before the
    // oldest waiting one makes way, the window's call, and the worker's own attempt to reach
    // its (absent) relay. The 400 held connections stay far above that.
    EXPECT_LE(most, idle_sockets + max_waiting_connections + 3) << "the flood took more than the waiting room";
}

// A worker with few descriptors (RLIMIT_NOFILE 64) flooded past them: the flood loses its
// oldest connections, the listener never ends, and the window is answered during the flood
// and after it.
TEST_F(IpcDriver, RunningOutOfDescriptorsNeverEndsTheListener) {
    const std::uint16_t port = serve({"/usr/bin/prlimit", "--nofile=64:64", "--"});
    ASSERT_NE(port, 0);
    {
        IdleFlood flood(port, 200, ::geteuid() == 0);
        ASSERT_TRUE(flood.ready());
        expect_answered([&](IpcCommand command) { return call(std::move(command)); });
    }
    expect_answered([&](IpcCommand command) { return call(std::move(command)); });
}

}  // namespace
