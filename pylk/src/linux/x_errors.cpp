#include "linux/x_errors.h"

#include "common/log.h"

#include <mutex>

namespace pylk::x11 {
namespace {

int on_error(Display* display, XErrorEvent* error) {
    char text[160] = {};
    XGetErrorText(display, error->error_code, text, sizeof text);
    common::log::get("pylk::x11")->debug("X error: {} (request {}.{}, resource 0x{:x})", text,
                                         static_cast<int>(error->request_code),
                                         static_cast<int>(error->minor_code), error->resourceid);
    return 0;
}

int on_io_error(Display* display) {
    common::log::get("pylk::x11")->warn("the connection to the X display {} was lost", DisplayString(display));
    return 0;
}

void on_io_error_exit(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

}  // namespace

void install_x_error_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(on_error);
        XSetIOErrorHandler(on_io_error);
    });
}

void watch_connection(Display* display, std::atomic<bool>& lost) {
    XSetIOErrorExitHandler(display, on_io_error_exit, &lost);
}

}  // namespace pylk::x11
