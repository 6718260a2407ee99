// A real child process for end-to-end tests: started with arguments and environment
// changes, its standard error collected line by line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

namespace test_support {

class Process {
public:
    struct Spec {
        std::string program;
        std::vector<std::string> args;
        // Variables to set (a value) or remove (nothing); the rest is inherited.
        std::map<std::string, std::optional<std::string>> env;
    };

    explicit Process(const Spec& spec);
    ~Process();  // kills the child if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until standard error holds `needle`; the whole line that holds it, or nothing on timeout.
    std::optional<std::string> wait_for_stderr(const std::string& needle,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string stderr_text();
    std::string stdout_text();

    void signal(int sig);
    // The exit code (or 128 + signal number), or nothing when it still runs after the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void reader(int fd, std::string& into);

    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string stderr_, stdout_;
    std::thread err_thread_, out_thread_;
};

// A loopback TCP port that was free a moment ago.
unsigned short free_port();

}  // namespace test_support
