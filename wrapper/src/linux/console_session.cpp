// The console session from logind's records (sd-login), and the worker started through the
// child-process layer: forked by the long-lived spawner thread, in its own process group,
// killed with us (parent-death signal) and watched through a pidfd of its own.
#include "platform/console_session.h"

#include "platform/child_process.h"

#include <boost/asio/io_context.hpp>
#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include <poll.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nimbra::platform {
namespace {

namespace fs = std::filesystem;

std::string take(char* text) {
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

// XAUTHORITY from the environment of a process of the session, else the user's own file.
std::string session_xauthority(const ConsoleSession& session) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        char* pid_session = nullptr;
        if (sd_pid_get_session(static_cast<pid_t>(std::stoul(name)), &pid_session) < 0) continue;
        if (take(pid_session) != session.id) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        const std::string environ_block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        constexpr std::string_view key = "XAUTHORITY=";
        for (std::size_t at = 0; at < environ_block.size();) {
            auto end = environ_block.find('\0', at);
            if (end == std::string::npos) end = environ_block.size();
            std::string_view var(environ_block.data() + at, end - at);
            if (var.substr(0, key.size()) == key && var.size() > key.size()) return std::string(var.substr(key.size()));
            at = end + 1;
        }
    }
    std::string home;
    if (const passwd* pw = ::getpwuid(session.uid); pw && pw->pw_dir) home = pw->pw_dir;
    return (fs::path(home) / ".Xauthority").string();
}

class LinuxWorker final : public ConsoleWorker {
public:
    LinuxWorker(std::unique_ptr<boost::asio::io_context> io, std::shared_ptr<ChildProcess> child, int pidfd)
        : io_(std::move(io)), child_(std::move(child)), pidfd_(pidfd) {}
    ~LinuxWorker() override {
        child_->reap();
        child_.reset();
        ::close(pidfd_);
    }

    std::uint32_t pid() const override { return child_->pid(); }
    bool has_ended() const override { return wait_ended(std::chrono::milliseconds(0)); }
    void terminate() override { child_->force_kill(); }
    bool wait_ended(std::chrono::milliseconds limit) const override {
        pollfd probe{pidfd_, POLLIN, 0};
        int r;
        do r = ::poll(&probe, 1, static_cast<int>(limit.count()));
        while (r < 0 && errno == EINTR);
        return r > 0 && (probe.revents & POLLIN) != 0;
    }

private:
    // The child's descriptors are registered with this context, so it goes last.
    std::unique_ptr<boost::asio::io_context> io_;
    std::shared_ptr<ChildProcess> child_;
    int pidfd_;
};

}  // namespace

std::optional<ConsoleSession> active_console_session() {
    char* raw_session = nullptr;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", &raw_session, &uid) < 0) return std::nullopt;
    ConsoleSession session{take(raw_session), static_cast<std::uint32_t>(uid), {}};
    char* display = nullptr;
    if (sd_session_get_display(session.id.c_str(), &display) < 0) return std::nullopt;
    session.display = take(display);
    if (session.display.empty()) return std::nullopt;
    return session;
}

common::Result<std::unique_ptr<ConsoleWorker>> spawn_console_worker(const ConsoleSession& session,
                                                                    const WorkerStart& start) {
    auto program = start.program ? start.program : current_executable();
    if (!program) return common::make_error("service exe path");
    SpawnRequest request;
    request.program = *program;
    request.args = start.args;
    request.capture_error_output = false;
    request.extra_env = {
        {"DISPLAY", session.display},
        {"XAUTHORITY", session_xauthority(session)},
        {"XDG_RUNTIME_DIR", "/run/user/" + std::to_string(session.uid)},
        {"XDG_SESSION_ID", session.id},
    };
    auto io = std::make_unique<boost::asio::io_context>();
    auto child = spawn_child(io->get_executor(), request);
    if (!child) return child.error_value();
    // The child is ours and unreaped, so its pid cannot name another process yet.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>((*child)->pid()), 0));
    if (pidfd < 0) {
        const int err = errno;
        (*child)->force_kill();
        (*child)->reap();
        return common::make_error(std::strerror(err));
    }
    return std::unique_ptr<ConsoleWorker>(std::make_unique<LinuxWorker>(std::move(io), std::move(*child), pidfd));
}

}  // namespace nimbra::platform
