// What the support client's benchmarks share: the plainest way to start pylk (fork/execve
// with the same arguments and password, /healthz polled every 5 ms), and small helpers.
#pragma once

#include "pylk_proc/local_server.h"
#include "support/run_on.h"
#include "support/xvfb.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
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

namespace bench {

using Steady = std::chrono::steady_clock;

inline double ms_since(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One blocking GET /healthz; true on a 2xx status line.
inline bool healthz_ok(std::uint16_t port) {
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

// The same program, arguments and password, with none of the supervision; returns once
// /healthz answers.
inline Bare bare_start(const std::string& pylk, const nimbra::pylk_proc::LocalServerOptions& options) {
    std::uint16_t port = *nimbra::pylk_proc::reserve_loopback_port();
    std::vector<std::string> args = nimbra::pylk_proc::server_args(options, port);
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
    auto give_up = Steady::now() + std::chrono::seconds(30);
    while (!healthz_ok(port)) {
        if (Steady::now() > give_up) throw std::runtime_error("bare pylk never answered /healthz");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {pid, port};
}

inline void bare_stop(const Bare& bare) {
    ::kill(bare.pid, SIGTERM);
    ::waitpid(bare.pid, nullptr, 0);
}

using test_support::run_on;

// A private 1920x1080 X server as DISPLAY and two runtime threads, as the application runs.
class Stage {
public:
    Stage() {
        ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~Stage() {
        work_.reset();
        context_.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::io_context& context() { return context_; }

private:
    test_support::Xvfb xvfb_{1920, 1080};
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{context_.get_executor()};
    std::vector<std::thread> threads_;
};

inline int rounds_from(int argc, char** argv, int fallback) {
    return argc > 1 ? std::max(1, std::atoi(argv[1])) : fallback;
}

}  // namespace bench
