#include "platform/elevation.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nimbra::platform {
namespace {

// The first element of the process's command line, none once it cannot be read.
std::optional<std::string> first_argument(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.substr(0, text.find('\0'));
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

ElevationOutcome launch_elevated(const ElevatedStart& start) {
    using Kind = ElevationOutcome::Kind;
    if (start.argv.empty()) return {Kind::spawn_failed, EINVAL};
    FileActions files;
    for (int fd = 0; fd <= 2; ++fd) {
        const int r =
            posix_spawn_file_actions_addopen(&files.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        if (r != 0) return {Kind::spawn_failed, r};
    }
    if (start.working_folder) {
        const int r = posix_spawn_file_actions_addchdir_np(&files.actions, start.working_folder->c_str());
        if (r != 0) return {Kind::spawn_failed, r};
    }
    std::vector<char*> argv;
    argv.reserve(start.argv.size() + 1);
    for (const auto& arg : start.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // glibc's posix_spawn returns only once the child has run exec, so its command line is
    // never still a copy of ours (which may well begin with our executable).
    pid_t pid = 0;
    if (const int r = ::posix_spawn(&pid, argv.front(), &files.actions, nullptr, argv.data(), environ); r != 0)
        return {Kind::spawn_failed, r};

    const std::string program = start.program.string();
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return {Kind::ended, code};
        }
        if (done < 0 && errno != EINTR) return {Kind::ended, -1};
        // Not yet reaped, so the id is still our child's.
        if (first_argument(pid) == program) {
            std::thread([pid] {
                int ignored = 0;
                while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {}
            }).detach();
            return {Kind::started, 0, pid};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace nimbra::platform
