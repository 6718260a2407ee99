// Children by fork and execve, each in a process group of its own so that a kill reaches
// what it started too, and each told to end when the test process ends however it ends (a
// sanitizer's halt, a death test, a ctest time-out), so no Xvfb or sound server outlives it.
#include "support/process.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <future>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support {
namespace {

// The parent-death signal fires when the *thread* that forked the child ends, not the
// process: every fork happens on this one thread, which lives as long as the process.
class Spawner {
public:
    static pid_t fork_and(std::function<void()> in_child) {
        static Spawner* spawner = new Spawner;  // never destroyed: children may be started until exit
        std::packaged_task<pid_t()> task([&] {
            const pid_t pid = ::fork();
            if (pid == 0) in_child();  // does not return
            return pid;
        });
        auto result = task.get_future();
        {
            std::lock_guard lock(spawner->mutex_);
            spawner->tasks_.push_back(std::move(task));
        }
        spawner->wake_.notify_one();
        return result.get();
    }

private:
    Spawner() {
        std::thread([this] {
            for (;;) {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !tasks_.empty(); });
                auto task = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                task();
            }
        }).detach();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<pid_t()>> tasks_;
};

}  // namespace

void Process::start(const Spec& spec, bool with_stdin) {
    int err_pipe[2], out_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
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

    const pid_t parent = ::getpid();
    const pid_t pid = Spawner::fork_and([&] {
        ::dup2(err_pipe[1], 2);
        ::dup2(out_pipe[1], 1);
        if (with_stdin) ::dup2(in_pair[1], 0);
        ::setpgid(0, 0);
        // SIGTERM lets Xvfb and PulseAudio take their sockets and lock files with them.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);  // the test ended before the signal was set
        ::execve(spec.program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    });
    if (pid < 0) throw std::runtime_error("fork failed");
    pid_ = static_cast<std::uint64_t>(pid);
    ::close(err_pipe[1]);
    ::close(out_pipe[1]);
    if (with_stdin) {
        ::close(in_pair[1]);
        stdin_ = in_pair[0];
    }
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

bool Process::write_stdin(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(static_cast<int>(stdin_), text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Process::close_stdin() {
    if (stdin_ >= 0) ::close(static_cast<int>(stdin_));
    stdin_ = -1;
}

void Process::kill() {
    const auto pid = static_cast<pid_t>(pid_);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

void Process::signal(int sig) { ::kill(static_cast<pid_t>(pid_), sig); }

void Process::end_leftovers() {
    // The child led its group; the group lives on while a member does, so its id cannot
    // have gone to anybody else.
    ::kill(-static_cast<pid_t>(pid_), SIGKILL);
}

void Process::release() {}  // waitpid took the child's exit: nothing is held

std::optional<int> Process::poll_exit() {
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r != static_cast<pid_t>(pid_)) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace test_support
