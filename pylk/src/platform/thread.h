// What the server asks of the operating system about its own threads: a name that
// shows in debuggers and process lists, and the CPU time a thread has used.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace pylk::platform {

// Names the calling thread ("capture", "encode", "enc-3", ...). Names longer than
// the system allows are cut; failures are ignored (the name is a diagnostic aid).
void set_current_thread_name(std::string_view name);

// The calling thread's name as set above; empty when it has none or the system keeps none.
std::string current_thread_name();

// Kernel plus user CPU time the calling thread has used so far.
std::chrono::microseconds current_thread_cpu_time();

}  // namespace pylk::platform
