#include "linux/x_errors.h"

#include "linux/x11_connection.h"

namespace pylk::x11 {
namespace {

void on_io_error_exit(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

}  // namespace

// One set of process-wide handlers serves every X11 client of the server (capture,
// displays, input): Xlib keeps only one, and it must also be the one that calls
// XInitThreads before any other Xlib call.
void install_x_error_handlers() { install_handlers(); }

void watch_connection(Display* display, std::atomic<bool>& lost) {
    XSetIOErrorExitHandler(display, on_io_error_exit, &lost);
}

}  // namespace pylk::x11
