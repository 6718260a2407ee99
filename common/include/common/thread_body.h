// The outermost frame of every thread the programs start. An exception that leaves a
// thread's function ends the process with std::terminate: an abort, and no log line
// saying which thread failed or why. Bodies run through run_thread_body instead.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace common {

// Runs `body`. Whatever it throws is caught (std::exception or anything else) and
// handed to `on_error` as "thread <name>: <what>", which decides how the thread
// ends: logs and returns, or ends the process. An `on_error` that throws itself is
// caught too; its failure is written to standard error.
void run_thread_body(std::string_view name, const std::function<void()>& body,
                     const std::function<void(const std::string&)>& on_error);

// Flushes every log and ends the process at once with `code`, without running
// destructors that other threads may still depend on.
[[noreturn]] void flush_logs_and_exit(int code);

}  // namespace common
