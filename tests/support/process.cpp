#include "support/process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support {

Process::Process(const Spec& spec, bool with_stdin) {
    int err_pipe[2], out_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // A socket rather than a pipe: writing to a child that has gone fails instead of
    // raising SIGPIPE in the test.
    int in_pair[2] = {-1, -1};
    if (with_stdin && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0)
        throw std::runtime_error("socketpair failed");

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

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(err_pipe[1], 2);
        ::dup2(out_pipe[1], 1);
        if (with_stdin) ::dup2(in_pair[1], 0);
        ::setpgid(0, 0);
        ::execve(spec.program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(err_pipe[1]);
    ::close(out_pipe[1]);
    if (with_stdin) {
        ::close(in_pair[1]);
        stdin_ = in_pair[0];
    }
    err_thread_ = std::thread([this, fd = err_pipe[0]] { reader(fd, stderr_); });
    out_thread_ = std::thread([this, fd = out_pipe[0]] { reader(fd, stdout_); });
}

Process::~Process() {
    if (!exit_code_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(10));
    }
    if (err_thread_.joinable()) err_thread_.join();
    if (out_thread_.joinable()) out_thread_.join();
    if (stdin_ >= 0) ::close(stdin_);
}

bool Process::write_stdin(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(stdin_, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Process::reader(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        {
            std::lock_guard lock(mutex_);
            into.append(buf, static_cast<std::size_t>(n));
        }
        changed_.notify_all();
    }
    ::close(fd);
    if (&into == &stderr_) {
        {
            std::lock_guard lock(mutex_);
            stderr_ended_ = true;
        }
        changed_.notify_all();
    }
}

std::optional<std::string> Process::wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::size_t at = std::string::npos;
    changed_.wait_for(lock, timeout, [&] {
        at = stderr_.find(needle);
        return at != std::string::npos || stderr_ended_;
    });
    if (at == std::string::npos) return std::nullopt;
    auto begin = stderr_.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    auto end = stderr_.find('\n', at);
    return stderr_.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string Process::stderr_text() {
    std::lock_guard lock(mutex_);
    return stderr_;
}

std::string Process::stdout_text() {
    std::lock_guard lock(mutex_);
    return stdout_;
}

void Process::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    if (exit_code_) return exit_code_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Let the readers see the end of the output.
            if (err_thread_.joinable()) err_thread_.join();
            if (out_thread_.joinable()) out_thread_.join();
            return exit_code_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

unsigned short listening_port(Process& process, std::chrono::milliseconds timeout) {
    // "listening on http://127.0.0.1:43521": the port ends the line.
    const auto line = process.wait_for_stderr("listening on ", timeout);
    if (!line) return 0;
    const auto colon = line->rfind(':');
    if (colon == std::string::npos) return 0;
    unsigned long port = 0;
    try {
        port = std::stoul(line->substr(colon + 1));
    } catch (const std::exception&) {
        return 0;
    }
    return port > 0 && port < 65536 ? static_cast<unsigned short>(port) : 0;
}

}  // namespace test_support
