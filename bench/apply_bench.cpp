// The apply's own time for the real programs: 0.5.2 installed with a pylk in a temporary
// folder, the unpacked 0.6.0 package (both programs) in an update folder, then
// apply_update_and_restart on the real file system. Each round prints, in milliseconds:
//   swap     from the call until the new version was started (staging, backups, swaps,
//            the folder's flushes and the spawn), and of that the staged copies alone,
//   watch    the time the new version is watched (the relaunch watch, 2 s by design),
//   finish   from the watch's end until the call returned (the update folder removed),
// and at the end the medians and p90 of swap + finish (the apply without the watch).
// The started version gets the relay URL given; each is ended with SIGKILL after its round.
// Run on a desktop the new version can open its window on (DISPLAY, a session bus):
//   bench/apply_bench OLD NEW PYLK RELAY-URL [ROUNDS] [WORK-FOLDER]
#include "platform/update_files.h"
#include "updater/apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nimbra::platform::SwapFiles;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The real system, with the moments the spawn returned and the watch began and ended.
class TimedSwapFiles final : public SwapFiles {
public:
    explicit TimedSwapFiles(SwapFiles& real) : real_(real) {}

    std::optional<Clock::time_point> spawned, watch_began, watch_ended;
    Clock::duration staging{};  // the staged copies' own time
    int started_pid = -1;

    common::Result<fs::path> executable_path() override { return real_.executable_path(); }
    common::Result<void> stage_copy(const fs::path& source, const fs::path& staged,
                                    const CopyHook& after_chunk) override {
        const auto began = Clock::now();
        auto copied = real_.stage_copy(source, staged, after_chunk);
        staging += Clock::now() - began;
        return copied;
    }
    common::Result<void> set_aside(const fs::path& target, const fs::path& backup) override {
        return real_.set_aside(target, backup);
    }
    common::Result<void> rename(const fs::path& from, const fs::path& to) override { return real_.rename(from, to); }
    common::Result<void> remove(const fs::path& file) override { return real_.remove(file); }
    bool exists(const fs::path& path) override { return real_.exists(path); }
    common::Result<void> sync_folder(const fs::path& folder) override { return real_.sync_folder(folder); }
    common::Result<Lock> lock_shared(const fs::path& file) override { return real_.lock_shared(file); }
    bool lockable_alone(const fs::path& file) override { return real_.lockable_alone(file); }
    common::Result<Process> spawn(const fs::path& program, const std::vector<std::string>& args) override {
        auto started = real_.spawn(program, args);
        spawned = Clock::now();
        if (started) started_pid = static_cast<int>(started->pid);
        return started;
    }
    std::optional<int> ended_within(Process& process, std::chrono::milliseconds limit) override {
        watch_began = Clock::now();
        auto ended = real_.ended_within(process, limit);
        watch_ended = Clock::now();
        return ended;
    }
    void pause(std::chrono::milliseconds duration) override { real_.pause(duration); }
    bool remove_folder(const fs::path& folder) override { return real_.remove_folder(folder); }

private:
    SwapFiles& real_;
};

void copy_program(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: apply_bench OLD NEW PYLK RELAY-URL [ROUNDS] [WORK-FOLDER]\n";
        return 2;
    }
    const fs::path old_program = argv[1], new_program = argv[2], pylk = argv[3];
    const std::string relay_url = argv[4];
    const int rounds = argc > 5 ? std::atoi(argv[5]) : 10;
    const fs::path work = argc > 6 ? fs::path(argv[6]) : fs::temp_directory_path();
    if (rounds < 1) return 2;

    std::vector<double> own, swaps, stagings;
    for (int round = 1; round <= rounds; ++round) {
        const fs::path root = work / fmt::format("apply-bench-{}-{}", ::getpid(), round);
        const fs::path install = root / "install", temp = root / "nimbra-update-bench", package = temp / "package";
        fs::create_directories(install);
        fs::create_directories(package);
        const fs::path executable = install / "Nimbra-Support";
        copy_program(old_program, executable);
        copy_program(pylk, install / "pylk.exe");
        copy_program(new_program, package / "Nimbra Support.exe");
        copy_program(pylk, package / "pylk.exe");
        ::sync();  // the copies above are not the apply's to write out

        nimbra::platform::ScopedRunningExecutable running(
            [executable] { return common::Result<fs::path>(executable); });
        TimedSwapFiles files(nimbra::platform::real_swap_files());
        const nimbra::updater::PreparedUpdate update{"0.6.0", temp, package};
        const auto began = Clock::now();
        auto applied = nimbra::updater::apply_update_and_restart(update, relay_url, true, "bench-device", files);
        const auto returned = Clock::now();
        if (files.started_pid > 0) {
            ::kill(files.started_pid, SIGKILL);
            ::waitpid(files.started_pid, nullptr, 0);  // reaped already when the watch saw it end
        }
        nimbra::updater::release_backup_locks();
        std::error_code ec;
        fs::remove_all(root, ec);
        if (!applied || !files.spawned || !files.watch_began || !files.watch_ended) {
            std::cerr << "round " << round << ": the apply failed: " << (applied ? "no start seen" : applied.error())
                      << "\n";
            return 1;
        }
        const double swap = ms(*files.spawned - began);
        const double watch = ms(*files.watch_ended - *files.watch_began);
        const double finish = ms(returned - *files.watch_ended);
        swaps.push_back(swap);
        stagings.push_back(ms(files.staging));
        own.push_back(swap + finish);
        std::cout << fmt::format(
            "round {:2}: swap {:7.1f} ms (staging {:7.1f} ms)  watch {:7.1f} ms  finish {:6.1f} ms\n", round, swap,
            stagings.back(), watch, finish);
    }
    std::cout << fmt::format("program {} MiB, pylk {} MiB\n", fs::file_size(new_program) >> 20,
                             fs::file_size(pylk) >> 20);
    std::cout << fmt::format("apply until the new version started: median {:.1f} ms, p90 {:.1f} ms\n",
                             quantile(swaps, 0.5), quantile(swaps, 0.9));
    std::cout << fmt::format("  of which the staged copies (written and flushed): median {:.1f} ms, p90 {:.1f} ms\n",
                             quantile(stagings, 0.5), quantile(stagings, 0.9));
    std::cout << fmt::format("apply's own time (without the 2 s watch): median {:.1f} ms, p90 {:.1f} ms\n",
                             quantile(own, 0.5), quantile(own, 0.9));
    return 0;
}
