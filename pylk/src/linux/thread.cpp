#include "platform/thread.h"

#include <pthread.h>
#include <string>
#include <time.h>

namespace pylk::platform {

void set_current_thread_name(std::string_view name) {
    // Linux keeps 15 bytes and the terminating zero.
    std::string cut(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string current_thread_name() {
    char name[16] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

std::chrono::microseconds current_thread_cpu_time() {
    timespec ts{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return std::chrono::microseconds(0);
    return std::chrono::seconds(ts.tv_sec) +
           std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace pylk::platform
