#include "platform/update_files.h"

#include "common/linux/fd.h"
#include "linux/owned_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace nimbra::platform {
namespace {

using common::system_error;

common::Result<void> status(int rc) {
    if (rc != 0) return system_error(errno);
    return {};
}

class LinuxSwapFiles final : public SwapFiles {
public:
    common::Result<std::filesystem::path> executable_path() override { return running_executable(); }

    common::Result<void> stage_copy(const std::filesystem::path& source, const std::filesystem::path& staged,
                                    const CopyHook& after_chunk) override {
        const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) return system_error(errno);
        OwnedHandle held_in(in);
        const int out = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
        if (out < 0) return system_error(errno);
        OwnedHandle held_out(out);
        // The mode must not depend on the umask: the swapped-in program has to start.
        if (::fchmod(out, 0755) != 0) return system_error(errno);
        std::vector<char> buffer(64 * 1024);
        std::uint64_t written = 0;
        for (;;) {
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return system_error(errno);
            }
            if (n == 0) break;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return system_error(errno);
                }
                done += w;
                written += static_cast<std::uint64_t>(w);
            }
            if (after_chunk) {
                auto go_on = after_chunk(written);
                if (!go_on) return go_on;
            }
        }
        if (::fsync(out) != 0) return system_error(errno);
        return held_out.close();
    }

    // A second name: the target keeps the file until the new one is renamed over it, so its
    // path never stands empty.
    common::Result<void> set_aside(const std::filesystem::path& target, const std::filesystem::path& backup) override {
        return status(::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, backup.c_str(), 0));
    }

    common::Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return status(::rename(from.c_str(), to.c_str()));
    }

    common::Result<void> remove(const std::filesystem::path& file) override { return status(::unlink(file.c_str())); }

    bool exists(const std::filesystem::path& path) override {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }

    common::Result<void> sync_folder(const std::filesystem::path& folder) override {
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return system_error(errno);
        OwnedHandle held(dir);
        if (::fsync(dir) != 0) return system_error(errno);
        return {};
    }

    common::Result<Lock> lock_shared(const std::filesystem::path& file) override {
        // Close-on-exec: the started program must not inherit the applying process's lock.
        const int opened = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (opened < 0) return system_error(errno);
        Lock lock(opened);
        while (::flock(opened, LOCK_SH) != 0) {
            if (errno != EINTR) return system_error(errno);
        }
        return lock;
    }

    bool lockable_alone(const std::filesystem::path& file) override {
        const int opened = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (opened < 0) return errno == ENOENT;
        OwnedHandle probe(opened);
        return ::flock(opened, LOCK_EX | LOCK_NB) == 0;
    }

    common::Result<Process> spawn(const std::filesystem::path& program, const std::vector<std::string>& args) override {
        std::vector<std::string> owned;
        owned.reserve(args.size() + 1);
        owned.push_back(program.string());
        owned.insert(owned.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : owned) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawnattr_t attr;
        if (int rc = ::posix_spawnattr_init(&attr); rc != 0) return system_error(rc);
        int rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        pid_t pid = -1;
        // glibc reports a failed exec as the result, so a file that cannot run is seen here.
        if (rc == 0) rc = ::posix_spawn(&pid, owned.front().c_str(), nullptr, &attr, argv.data(), environ);
        ::posix_spawnattr_destroy(&attr);
        if (rc != 0) return system_error(rc);
        Process process;
        process.pid = static_cast<std::uint64_t>(pid);
        process.watch = OwnedHandle(::syscall(SYS_pidfd_open, pid, 0));
        return process;
    }

    std::optional<int> ended_within(Process& process, std::chrono::milliseconds limit) override {
        const auto pid = static_cast<pid_t>(process.pid);
        if (process.watch.is_open()) {
            pollfd p{fd(process.watch), POLLIN, 0};
            const auto deadline = std::chrono::steady_clock::now() + limit;
            for (;;) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                const int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
                if (rc == 0) return std::nullopt;
                if (rc > 0) break;
                if (errno != EINTR) return std::nullopt;
            }
        } else {
            // No pidfd: look now and then.
            const auto deadline = std::chrono::steady_clock::now() + limit;
            for (;;) {
                int st = 0;
                if (::waitpid(pid, &st, WNOHANG) == pid) return st;
                if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        return st;
    }

    void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

    bool remove_folder(const std::filesystem::path& folder) override { return remove_own_folder(folder); }
};

}  // namespace

SwapFiles& real_swap_files() {
    static LinuxSwapFiles files;
    return files;
}

}  // namespace nimbra::platform
