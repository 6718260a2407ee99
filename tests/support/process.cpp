#include "support/process.h"

#include <cstdio>
#include <stdexcept>

namespace test_support {

Process::Process(const Spec& spec, bool with_stdin) { start(spec, with_stdin); }

Process::~Process() {
    if (!exit_code_) {
        kill();
        wait_exit(std::chrono::seconds(10));
    }
    join_readers();
    close_stdin();
    release();
}

void Process::join_readers() {
    if (!err_thread_.joinable() && !out_thread_.joinable()) return;
    constexpr auto grace = std::chrono::seconds(5);
    bool ended = false;
    {
        std::unique_lock lock(mutex_);
        ended = changed_.wait_for(lock, grace, [&] { return stderr_ended_ && stdout_ended_; });
    }
    if (!ended) {
        // Something the child started outlives it with the child's output open, and would
        // keep this test waiting until its time limit without a word.
        std::fprintf(stderr,
                     "test_support::Process: process %llu ended, but what it started still holds its output after "
                     "%lld s; ending that\n",
                     static_cast<unsigned long long>(pid_), static_cast<long long>(grace.count()));
        end_leftovers();
    }
    if (err_thread_.joinable()) err_thread_.join();
    if (out_thread_.joinable()) out_thread_.join();
}

void Process::append(std::string& into, const char* data, std::size_t size) {
    {
        std::lock_guard lock(mutex_);
        into.append(data, size);
    }
    changed_.notify_all();
}

void Process::output_ended(std::string& into) {
    {
        std::lock_guard lock(mutex_);
        (&into == &stderr_ ? stderr_ended_ : stdout_ended_) = true;
    }
    changed_.notify_all();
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

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    if (exit_code_) return exit_code_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto code = poll_exit()) {
            exit_code_ = code;
            // Let the readers see the end of the output.
            join_readers();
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
