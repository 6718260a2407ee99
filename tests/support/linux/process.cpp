// Children by fork and execve, each in a process group of its own so that a kill reaches
// what it started too.
#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support {

void Process::start(const Spec& spec) {
    int err_pipe[2], out_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : spec.env) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = spec.args;
    args.insert(args.begin(), spec.program);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(err_pipe[1], 2);
        ::dup2(out_pipe[1], 1);
        ::setpgid(0, 0);
        ::execve(spec.program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    pid_ = static_cast<std::uint64_t>(pid);
    ::close(err_pipe[1]);
    ::close(out_pipe[1]);
    auto reader = [this](int fd, std::string& into) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            append(into, buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        output_ended(into);
    };
    err_thread_ = std::thread(reader, err_pipe[0], std::ref(stderr_));
    out_thread_ = std::thread(reader, out_pipe[0], std::ref(stdout_));
}

void Process::kill() {
    const auto pid = static_cast<pid_t>(pid_);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

void Process::signal(int sig) { ::kill(static_cast<pid_t>(pid_), sig); }

std::optional<int> Process::poll_exit() {
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r != static_cast<pid_t>(pid_)) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace test_support
