#include "common/thread_body.h"

#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace common {

void run_thread_body(std::string_view name, const std::function<void()>& body,
                     const std::function<void(const std::string&)>& on_error) {
    std::string what;
    try {
        body();
        return;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "an exception that is not a std::exception";
    }
    const std::string error = "thread " + std::string(name) + ": " + what;
    try {
        on_error(error);
    } catch (...) {
        std::fprintf(stderr, "error: %s (and its error handler failed)\n", error.c_str());
    }
}

void flush_logs_and_exit(int code) {
    log::flush_all();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace common
