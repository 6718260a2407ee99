// Starting and stopping pylk as the support client's supervised child, next to the plainest
// way to do the same: fork/execve of the same pylk with the same arguments and password,
// polled on /healthz every 5 ms, stopped with SIGTERM and waitpid. Both on one private
// 1920x1080 Xvfb, alternating round by round so that machine load hits both alike.
//
//   build/release/bench/local_server_bench [rounds, default 15]
#include "pylk_proc/local_server.h"
#include "support/xvfb.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace nimbra::pylk_proc;
using Clock = std::chrono::steady_clock;
using std::chrono::duration;

double ms_since(Clock::time_point start) { return duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One blocking GET /healthz; true on a 2xx status line.
bool healthz_ok(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char head[16] = {};
            ssize_t got = 0;
            while (got < 12) {
                ssize_t n = ::recv(fd, head + got, 12 - got, 0);
                if (n <= 0) break;
                got += n;
            }
            ok = got == 12 && head[9] == '2';
        }
    }
    ::close(fd);
    return ok;
}

struct Bare {
    pid_t pid;
    std::uint16_t port;
};

// The same program, arguments and password, with none of the supervision.
Bare bare_start(const std::string& pylk, const LocalServerOptions& options) {
    std::uint16_t port = *reserve_loopback_port();
    std::vector<std::string> args = server_args(options, port);
    args.insert(args.begin(), pylk);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = {"PYLK_PASSWORD=0123456789abcdef0123456789abcdef"};
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    auto give_up = Clock::now() + std::chrono::seconds(30);
    while (!healthz_ok(port)) {
        if (Clock::now() > give_up) throw std::runtime_error("bare pylk never answered /healthz");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {pid, port};
}

// Results without a default value cannot come back through a future directly.
template <class T>
T run(asio::io_context& context, asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::use_future)
        .get();
    return std::move(*out);
}

void bare_stop(const Bare& bare) {
    ::kill(bare.pid, SIGTERM);
    ::waitpid(bare.pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    test_support::Xvfb xvfb(1920, 1080);
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);

    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { context.run(); });

    LocalServerOptions options;
    options.pylk_bin = PYLK_BINARY;
    options.audio_enabled = false;  // no sound server is started for the benchmark

    std::vector<double> ours_start, ours_stop, bare_start_ms, bare_stop_ms;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        auto server = run(context, start_local_server(options));
        if (!server) {
            std::fprintf(stderr, "start_local_server failed: %s\n", server.error().c_str());
            return 1;
        }
        ours_start.push_back(ms_since(start));
        start = Clock::now();
        asio::co_spawn(context, stop_local_server(*server), asio::use_future).get();
        ours_stop.push_back(ms_since(start));

        start = Clock::now();
        Bare bare = bare_start(PYLK_BINARY, options);
        bare_start_ms.push_back(ms_since(start));
        start = Clock::now();
        bare_stop(bare);
        bare_stop_ms.push_back(ms_since(start));
    }
    work.reset();
    context.stop();
    for (auto& t : threads) t.join();

    double s_ours = median(ours_start), s_bare = median(bare_start_ms);
    double t_ours = median(ours_stop), t_bare = median(bare_stop_ms);
    std::printf("pylk start and stop, %d rounds on a 1920x1080 Xvfb (medians)\n", rounds);
    std::printf("  start_local_server   %8.1f ms   bare fork/execve + 5 ms polls %8.1f ms   ratio %.2fx (target <= 1.2x)\n",
                s_ours, s_bare, s_bare > 0 ? s_ours / s_bare : 0.0);
    std::printf("  stop_local_server    %8.1f ms   bare SIGTERM + waitpid        %8.1f ms   ratio %.2fx\n", t_ours,
                t_bare, t_bare > 0 ? t_ours / t_bare : 0.0);
    return 0;
}
