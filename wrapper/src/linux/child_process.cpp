// Children are forked by one thread that lives as long as the process: the child's
// parent-death signal fires when the forking *thread* ends, so a pool thread that
// exits later must never be the one that forks.
#include "platform/child_process.h"

#include "common/log.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nimbra::platform {
namespace {

namespace asio = boost::asio;

std::string errno_text(int err) { return std::strerror(err); }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The inodes of the listening TCP sockets on this port, IPv4 and IPv6.
std::vector<std::string> listening_socket_inodes(std::uint16_t port) {
    std::vector<std::string> inodes;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted) inodes.push_back(inode);
        }
    }
    return inodes;
}

class Spawner {
public:
    static Spawner& instance() {
        // Never destroyed: the thread must outlive every child it forked.
        static Spawner* spawner = new Spawner();
        return *spawner;
    }

    template <class F>
    auto run(F work) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back([&task] { task(); });
        }
        ready_.notify_one();
        return result.get();
    }

private:
    Spawner() {
        std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    ready_.wait(lock, [this] { return !queue_.empty(); });
                    job = std::move(queue_.front());
                    queue_.pop_front();
                }
                job();
            }
        }).detach();
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
};

class LinuxChild final : public ChildProcess {
public:
    LinuxChild(const asio::any_io_executor& executor, pid_t pid, int pidfd, int error_fd)
        : pid_(pid), pidfd_(pidfd), exit_wait_(executor), error_output_(executor) {
        if (error_fd >= 0) error_output_.assign(error_fd);
        exit_wait_.assign(::dup(pidfd));
    }

    ~LinuxChild() override {
        // Dropping the last handle of a running child ends it, and nothing stays a zombie.
        std::lock_guard lock(mutex_);
        if (!reaped_) {
            ::killpg(pid_, SIGKILL);
            pidfd_send_signal(pidfd_, SIGKILL);
            siginfo_t info{};
            ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED);
            reaped_ = true;
        }
        ::close(pidfd_);
    }

    std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
    bool has_error_output() const override { return error_output_.is_open(); }

    asio::awaitable<bool> wait_until_ended() override {
        // The reactor watches the pidfd edge-triggered and its wait operations never look
        // before they queue: an exit that came before the wait was queued would never wake
        // it. So the level is checked once the wait is queued, and a wait that finds the
        // child already gone is cancelled at once.
        auto token = asio::as_tuple(asio::use_awaitable);
        auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            [this](auto handler) {
                exit_wait_.async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
                if (has_ended()) exit_wait_.cancel();
            },
            token);
        co_return !ec || has_ended();
    }

    std::optional<int> reap() override {
        std::lock_guard lock(mutex_);
        if (reaped_) return std::nullopt;
        // The group id stays ours while the leader is unreaped: end the rest of the group now.
        ::killpg(pid_, SIGKILL);
        siginfo_t info{};
        int rc;
        do rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED);
        while (rc != 0 && errno == EINTR);
        reaped_ = true;
        if (rc != 0) {
            common::log::get("pylk_support_wrapper::win_job::imp")->warn("waitid failed error={}", errno_text(errno));
            return std::nullopt;
        }
        if (info.si_code == CLD_EXITED) return info.si_status;
        return 128 + info.si_status;
    }

    asio::awaitable<std::size_t> read_error_output(std::span<char> into) override {
        if (!error_output_.is_open()) co_return 0;
        auto [ec, n] = co_await error_output_.async_read_some(asio::buffer(into.data(), into.size()),
                                                              asio::as_tuple(asio::use_awaitable));
        if (ec) co_return 0;
        co_return n;
    }

    bool listens_on(std::uint16_t port) const override {
        auto inodes = listening_socket_inodes(port);
        if (inodes.empty()) return false;
        std::lock_guard lock(mutex_);
        if (reaped_) return false;
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
            auto target = std::filesystem::read_symlink(fd.path(), ec);
            if (ec) continue;
            for (const auto& inode : inodes)
                if (target.native() == "socket:[" + inode + "]") return true;
        }
        return false;
    }

    void request_stop() override {
        std::lock_guard lock(mutex_);
        if (reaped_) return;
        if (::killpg(pid_, SIGTERM) != 0 && errno != ESRCH)
            common::log::get("pylk_support_wrapper::win_job::imp")->warn("killpg failed error={}", errno_text(errno));
    }

    void force_kill() override {
        std::lock_guard lock(mutex_);
        if (reaped_) return;
        ::killpg(pid_, SIGKILL);
        if (pidfd_send_signal(pidfd_, SIGKILL) != 0 && errno != ESRCH)
            common::log::get("pylk_support_wrapper::win_job::imp")
                ->warn("pidfd_send_signal failed error={}", errno_text(errno));
    }

private:
    bool has_ended() const {
        pollfd probe{pidfd_, POLLIN, 0};
        return ::poll(&probe, 1, 0) > 0 && (probe.revents & POLLIN) != 0;
    }

    pid_t pid_;
    int pidfd_;
    mutable std::mutex mutex_;
    bool reaped_ = false;
    asio::posix::stream_descriptor exit_wait_;
    asio::posix::stream_descriptor error_output_;
};

struct Forked {
    pid_t pid = -1;
    int error_fd = -1;
    int err = 0;
};

// Everything the child touches is prepared before the fork: after it, only
// async-signal-safe calls.
Forked fork_and_exec(const SpawnRequest& request) {
    std::string program = request.program.string();
    std::vector<std::string> argv_store;
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (auto& [name, value] : request.extra_env)
            if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
                replaced = true;
        if (!replaced) env_store.emplace_back(entry);
    }
    for (auto& [name, value] : request.extra_env) env_store.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) return {-1, -1, errno};
    int err_pipe[2] = {-1, -1};
    if (request.capture_error_output && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(status_pipe[0]);
        ::close(status_pipe[1]);
        return {-1, -1, err};
    }
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        if (null_fd >= 0) ::dup2(null_fd, 0);
        if (request.capture_error_output) {
            if (null_fd >= 0) ::dup2(null_fd, 1);
            ::dup2(err_pipe[1], 2);
        }
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(argv[0], argv.data(), envp.data());
        int err = errno;
        [[maybe_unused]] auto w = ::write(status_pipe[1], &err, sizeof err);
        ::_exit(127);
    }
    int fork_err = errno;
    ::close(status_pipe[1]);
    if (null_fd >= 0) ::close(null_fd);
    if (err_pipe[1] >= 0) ::close(err_pipe[1]);
    if (pid < 0) {
        ::close(status_pipe[0]);
        if (err_pipe[0] >= 0) ::close(err_pipe[0]);
        return {-1, -1, fork_err};
    }
    // The child also sets its group; doing it here too closes the window before it runs.
    ::setpgid(pid, pid);
    int exec_err = 0;
    ssize_t n;
    do n = ::read(status_pipe[0], &exec_err, sizeof exec_err);
    while (n < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    if (n == sizeof exec_err) {
        ::waitpid(pid, nullptr, 0);
        if (err_pipe[0] >= 0) ::close(err_pipe[0]);
        return {-1, -1, exec_err};
    }
    return {pid, err_pipe[0], 0};
}

}  // namespace

common::Result<std::shared_ptr<ChildProcess>> spawn_child(const asio::any_io_executor& executor,
                                                          const SpawnRequest& request) {
    Forked forked = Spawner::instance().run([&] { return fork_and_exec(request); });
    if (forked.pid < 0) return common::make_error(errno_text(forked.err));
    int pidfd = pidfd_open(forked.pid);
    if (pidfd < 0) {
        int err = errno;
        ::killpg(forked.pid, SIGKILL);
        ::waitpid(forked.pid, nullptr, 0);
        if (forked.error_fd >= 0) ::close(forked.error_fd);
        common::log::get("pylk_support_wrapper::win_job::imp")->warn("pidfd_open failed error={}", errno_text(err));
        return common::make_error(errno_text(err));
    }
    return std::shared_ptr<ChildProcess>(std::make_shared<LinuxChild>(executor, forked.pid, pidfd, forked.error_fd));
}

}  // namespace nimbra::platform
