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
#include <string_view>
#include <thread>
#include <vector>
#include <cstdint>

namespace test_support {

class Process {
public:
    struct Spec {
        std::string program;
        std::vector<std::string> args;
        // Variables to set (a value) or remove (nothing); the rest is inherited.
        std::map<std::string, std::optional<std::string>> env;
        // Windows: the child leads a console process group of its own, so that `signal`
        // reaches it alone. Without one it hears the console's events as the test's
        // children usually do (wine then also delivers those the system's own routine
        // sends; a child in a group of its own ignores them all there).
        bool own_console_group = true;
        // Windows: when this process runs elevated, the child gets the limited token of the
        // same user, as a program the user starts normally has. Under wine every program
        // runs elevated; this is how a test sees one that is not.
        bool limited_token = false;
    };

    // With `with_stdin` the child reads what `write_stdin` writes; otherwise it shares the
    // test's standard input.
    explicit Process(const Spec& spec, bool with_stdin = false);
    ~Process();  // kills the child if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    std::uint64_t pid() const { return pid_; }

    // Waits until standard error holds `needle`; the whole line that holds it, or nothing on
    // timeout or once the child has closed its standard error (the needle can no longer come).
    std::optional<std::string> wait_for_stderr(const std::string& needle,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string stderr_text();
    std::string stdout_text();

    // Writes all of `text` to the child's standard input: whether it could (a child that has
    // ended or closed it cannot take it). Only for a process started `with_stdin`.
    bool write_stdin(std::string_view text);

    // Ends the child and what it started at once (exit code 137, as SIGKILL gives).
    void kill();
    // A signal to the child alone. On Windows SIGINT is a Ctrl+Break to the child's console
    // group and every other signal ends it with 128 + the signal's number.
    void signal(int sig);
    // The exit code (or 128 + signal number), or nothing when it still runs after the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    // The platform side: start the child with its output read by err_thread_ and
    // out_thread_ (through append and output_ended), and ask for its exit code.
    void start(const Spec& spec, bool with_stdin);
    void close_stdin();
    std::optional<int> poll_exit();
    // Lets go of what this process holds of the child once it has ended (Windows: the
    // process and job handles; closing the job also ends what the child left running).
    void release();
    // Ends what the ended child left running (its process group, or its job).
    void end_leftovers();
    // Waits for the output readers; ends the child's leftovers when they hold its output.
    void join_readers();

    void append(std::string& into, const char* data, std::size_t size);
    void output_ended(std::string& into);

    std::uint64_t pid_ = 0;
    std::intptr_t handle_ = 0;  // Windows: the process and its job
    std::intptr_t job_ = 0;
    std::intptr_t stdin_ = -1;  // our end of the child's standard input
    bool stderr_ended_ = false;
    bool stdout_ended_ = false;
    std::optional<int> exit_code_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string stderr_, stdout_;
    std::thread err_thread_, out_thread_;
};

// The port a server started with --port=0 bound, read from its "listening on" line; 0 when
// that line does not come (the process ended first, or the timeout passed). Asking the
// server for the port, rather than picking a free one beforehand, leaves no moment in which
// a test running in parallel can take it.
unsigned short listening_port(Process& process, std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace test_support
