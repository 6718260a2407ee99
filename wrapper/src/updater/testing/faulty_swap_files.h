// A SwapFiles for tests: passes every call to the real one unless a rule says otherwise.
// A rule fails chosen calls with the errors Windows gives (a file in use, access denied) or
// others (no space left), or ends the process with SIGKILL before or after a step or once a
// copy has written n bytes.
//
// A step is the operation and the file name it concerns: "stage:pylk.exe.new",
// "aside:pylk.exe.old" (the backup's name), "rename:pylk.exe.new" (the name renamed),
// "remove:<name>", "lock:<name>", "sync", "spawn", "watch", "pause", "remove_folder".
#pragma once

#include "platform/update_files.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::updater::testing {

// The errors a rule hands out, by the names the driver's option uses.
enum class Fault { in_use, access_denied, no_space };
common::Error fault_error(Fault fault);

class FaultySwapFiles : public platform::SwapFiles {
public:
    explicit FaultySwapFiles(platform::SwapFiles& real = platform::real_swap_files()) : real_(real) {}

    // The next `times` calls of `step` fail with `fault` (times < 0: every call).
    void fail(std::string step, Fault fault, int times = -1);
    // The copy into `staged_name` fails with `fault` once it has written `bytes` bytes.
    void fail_after_bytes(std::string staged_name, std::uint64_t bytes, Fault fault);
    void kill_before(std::string step);
    void kill_after(std::string step);
    void kill_after_bytes(std::string staged_name, std::uint64_t bytes);
    // Each chunk of every copy takes this long (kills at random moments hit copies then).
    void slow_copies(std::chrono::milliseconds per_chunk);
    // Reads one rule as the driver takes it: "fail:STEP:FAULT[:TIMES]",
    // "fail-bytes:NAME:N:FAULT", "kill-before:STEP", "kill-after:STEP", "kill-bytes:NAME:N",
    // "slow:MS" (FAULT: in-use, access-denied, no-space). False for anything else.
    bool add_rule(std::string_view rule);

    // Every step tried so far, in order (failed ones included).
    std::vector<std::string> steps() const;

    common::Result<std::filesystem::path> executable_path() override;
    common::Result<void> stage_copy(const std::filesystem::path& source, const std::filesystem::path& staged,
                                    const CopyHook& after_chunk) override;
    common::Result<void> set_aside(const std::filesystem::path& target, const std::filesystem::path& backup) override;
    common::Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    common::Result<void> remove(const std::filesystem::path& file) override;
    bool exists(const std::filesystem::path& path) override;
    common::Result<void> sync_folder(const std::filesystem::path& folder) override;
    common::Result<Lock> lock_shared(const std::filesystem::path& file) override;
    bool lockable_alone(const std::filesystem::path& file) override;
    common::Result<Process> spawn(const std::filesystem::path& program, const std::vector<std::string>& args) override;
    std::optional<int> ended_within(Process& process, std::chrono::milliseconds limit) override;
    void pause(std::chrono::milliseconds duration) override;
    bool remove_folder(const std::filesystem::path& folder) override;

private:
    struct Failure {
        std::string step;
        Fault fault;
        int times;
    };
    struct ByteRule {
        std::string name;
        std::uint64_t bytes;
        bool kill;
        Fault fault;
    };

    // Records the step, ends the process when a rule says so, and gives the failure a rule
    // holds for it.
    std::optional<common::Error> enter(const std::string& step);
    void leave(const std::string& step);
    template <class Call>
    auto guarded(const std::string& step, Call call) -> decltype(call()) {
        if (auto failure = enter(step)) return *failure;
        auto done = call();
        if (done) leave(step);
        return done;
    }

    platform::SwapFiles& real_;
    mutable std::mutex mutex_;
    std::vector<Failure> failures_;
    std::vector<ByteRule> byte_rules_;
    std::vector<std::string> kill_before_;
    std::vector<std::string> kill_after_;
    std::chrono::milliseconds slow_{0};
    std::vector<std::string> steps_;
};

}  // namespace nimbra::updater::testing
