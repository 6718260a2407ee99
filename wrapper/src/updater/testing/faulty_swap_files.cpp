#include "updater/testing/faulty_swap_files.h"

#include "platform/test_faults.h"

#include <algorithm>
#include <charconv>
#include <thread>

namespace nimbra::updater::testing {
namespace {

std::string step_of(std::string_view op, const std::filesystem::path& path) {
    return std::string(op) + ":" + path.filename().string();
}

[[noreturn]] void die() { platform::end_process_abruptly(); }

std::optional<Fault> fault_named(std::string_view name) {
    if (name == "in-use") return Fault::in_use;
    if (name == "access-denied") return Fault::access_denied;
    if (name == "no-space") return Fault::no_space;
    return std::nullopt;
}

template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto colon = text.find(':');
        parts.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) return parts;
        text.remove_prefix(colon + 1);
    }
}

}  // namespace

common::Error fault_error(Fault fault) {
    // What the system gives for a running program's file (on Linux the closest errors).
    switch (fault) {
        case Fault::in_use:
            return common::make_error(platform::system_failure_text(platform::SystemFailure::file_in_use));
        case Fault::access_denied:
            return common::make_error(platform::system_failure_text(platform::SystemFailure::access_denied));
        case Fault::no_space:
            return common::make_error(platform::system_failure_text(platform::SystemFailure::disk_full));
    }
    return common::make_error("unknown fault");
}

void FaultySwapFiles::fail(std::string step, Fault fault, int times) {
    std::lock_guard lock(mutex_);
    failures_.push_back({std::move(step), fault, times});
}
void FaultySwapFiles::fail_after_bytes(std::string staged_name, std::uint64_t bytes, Fault fault) {
    std::lock_guard lock(mutex_);
    byte_rules_.push_back({std::move(staged_name), bytes, false, fault});
}
void FaultySwapFiles::kill_before(std::string step) {
    std::lock_guard lock(mutex_);
    kill_before_.push_back(std::move(step));
}
void FaultySwapFiles::kill_after(std::string step) {
    std::lock_guard lock(mutex_);
    kill_after_.push_back(std::move(step));
}
void FaultySwapFiles::kill_after_bytes(std::string staged_name, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    byte_rules_.push_back({std::move(staged_name), bytes, true, Fault::no_space});
}
void FaultySwapFiles::slow_copies(std::chrono::milliseconds per_chunk) {
    std::lock_guard lock(mutex_);
    slow_ = per_chunk;
}

bool FaultySwapFiles::add_rule(std::string_view rule) {
    const auto parts = split(rule);
    const auto kind = parts[0];
    // A step holds one colon itself ("rename:pylk.exe.new"), except the bare ones.
    auto step_at = [&](std::size_t i, std::size_t& next) -> std::string {
        if (i >= parts.size()) return {};
        static constexpr std::string_view bare[] = {"sync", "spawn", "watch", "pause", "remove_folder"};
        if (std::find(std::begin(bare), std::end(bare), parts[i]) != std::end(bare) || i + 1 >= parts.size()) {
            next = i + 1;
            return std::string(parts[i]);
        }
        next = i + 2;
        return std::string(parts[i]) + ":" + std::string(parts[i + 1]);
    };
    std::size_t next = 0;
    if (kind == "kill-before" || kind == "kill-after") {
        auto step = step_at(1, next);
        if (step.empty() || next != parts.size()) return false;
        kind == "kill-before" ? kill_before(std::move(step)) : kill_after(std::move(step));
        return true;
    }
    if (kind == "fail") {
        auto step = step_at(1, next);
        if (step.empty() || next >= parts.size()) return false;
        auto fault = fault_named(parts[next]);
        int times = -1;
        if (next + 1 < parts.size()) {
            auto n = number<int>(parts[next + 1]);
            if (!n || next + 2 != parts.size()) return false;
            times = *n;
        }
        if (!fault) return false;
        fail(std::move(step), *fault, times);
        return true;
    }
    if (kind == "kill-bytes" && parts.size() == 3) {
        auto n = number<std::uint64_t>(parts[2]);
        if (!n) return false;
        kill_after_bytes(std::string(parts[1]), *n);
        return true;
    }
    if (kind == "fail-bytes" && parts.size() == 4) {
        auto n = number<std::uint64_t>(parts[2]);
        auto fault = fault_named(parts[3]);
        if (!n || !fault) return false;
        fail_after_bytes(std::string(parts[1]), *n, *fault);
        return true;
    }
    if (kind == "slow" && parts.size() == 2) {
        auto n = number<int>(parts[1]);
        if (!n) return false;
        slow_copies(std::chrono::milliseconds(*n));
        return true;
    }
    return false;
}

std::vector<std::string> FaultySwapFiles::steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
}

std::optional<common::Error> FaultySwapFiles::enter(const std::string& step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(step);
    if (std::find(kill_before_.begin(), kill_before_.end(), step) != kill_before_.end()) die();
    for (auto& f : failures_) {
        if (f.step != step || f.times == 0) continue;
        if (f.times > 0) --f.times;
        return fault_error(f.fault);
    }
    return std::nullopt;
}

void FaultySwapFiles::leave(const std::string& step) {
    std::lock_guard lock(mutex_);
    if (std::find(kill_after_.begin(), kill_after_.end(), step) != kill_after_.end()) die();
}

common::Result<std::filesystem::path> FaultySwapFiles::executable_path() { return real_.executable_path(); }

common::Result<void> FaultySwapFiles::stage_copy(const std::filesystem::path& source,
                                                 const std::filesystem::path& staged, const CopyHook& after_chunk) {
    const auto step = step_of("stage", staged);
    if (auto failure = enter(step)) return *failure;
    std::vector<ByteRule> rules;
    std::chrono::milliseconds slow{};
    {
        std::lock_guard lock(mutex_);
        for (const auto& r : byte_rules_)
            if (r.name == staged.filename().string()) rules.push_back(r);
        slow = slow_;
    }
    auto hook = [&](std::uint64_t written) -> common::Result<void> {
        for (const auto& r : rules) {
            if (written < r.bytes) continue;
            if (r.kill) die();
            return fault_error(r.fault);
        }
        if (slow.count() > 0) std::this_thread::sleep_for(slow);
        if (after_chunk) return after_chunk(written);
        return {};
    };
    auto done = real_.stage_copy(source, staged, hook);
    if (done) leave(step);
    return done;
}

common::Result<void> FaultySwapFiles::set_aside(const std::filesystem::path& target,
                                                const std::filesystem::path& backup) {
    return guarded(step_of("aside", backup), [&] { return real_.set_aside(target, backup); });
}
common::Result<void> FaultySwapFiles::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return guarded(step_of("rename", from), [&] { return real_.rename(from, to); });
}
common::Result<void> FaultySwapFiles::remove(const std::filesystem::path& file) {
    return guarded(step_of("remove", file), [&] { return real_.remove(file); });
}
common::Result<void> FaultySwapFiles::sync_folder(const std::filesystem::path& folder) {
    return guarded(std::string("sync"), [&] { return real_.sync_folder(folder); });
}
common::Result<FaultySwapFiles::Lock> FaultySwapFiles::lock_shared(const std::filesystem::path& file) {
    return guarded(step_of("lock", file), [&] { return real_.lock_shared(file); });
}
common::Result<FaultySwapFiles::Process> FaultySwapFiles::spawn(const std::filesystem::path& program,
                                                                const std::vector<std::string>& args) {
    return guarded(std::string("spawn"), [&] { return real_.spawn(program, args); });
}

bool FaultySwapFiles::exists(const std::filesystem::path& path) { return real_.exists(path); }
bool FaultySwapFiles::lockable_alone(const std::filesystem::path& file) { return real_.lockable_alone(file); }

std::optional<int> FaultySwapFiles::ended_within(Process& process, std::chrono::milliseconds limit) {
    (void)enter("watch");
    auto ended = real_.ended_within(process, limit);
    leave("watch");
    return ended;
}

void FaultySwapFiles::pause(std::chrono::milliseconds duration) {
    (void)enter("pause");
    real_.pause(duration);
    leave("pause");
}

bool FaultySwapFiles::remove_folder(const std::filesystem::path& folder) {
    (void)enter("remove_folder");
    const bool removed = real_.remove_folder(folder);
    leave("remove_folder");
    return removed;
}

}  // namespace nimbra::updater::testing
