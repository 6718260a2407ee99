#include "linux/x11_connection.h"

#include "common/log.h"

#include <fmt/format.h>
#include <mutex>

namespace pylk::x11 {
namespace {

thread_local ErrorTrap* active_trap = nullptr;

int on_io_error(Display*) {
    // Returning hands over to the connection's exit hook below, which does not exit.
    return 0;
}

void on_connection_lost(Display* display, void* user_data) {
    auto* lost = static_cast<std::atomic<bool>*>(user_data);
    if (!lost->exchange(true))
        common::log::get("pylk::win")->debug("lost the connection to the X server {}", DisplayString(display));
}

std::string describe(Display* display, const XErrorEvent& e) {
    char text[256] = {};
    XGetErrorText(display, e.error_code, text, sizeof text);
    return fmt::format("{} in request {}.{}", text, e.request_code, e.minor_code);
}

}  // namespace

int trap_error(Display* display, XErrorEvent* event) {
    ErrorTrap* trap = active_trap;
    if (trap && trap->display_ == display) {
        if (!trap->caught_) {
            trap->caught_ = true;
            trap->first_ = *event;
        }
        return 0;
    }
    // An error nobody waits for (a late reply to an asynchronous request).
    common::log::get("pylk::win")->debug("X error: {}", describe(display, *event));
    return 0;
}

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(trap_error);
        XSetIOErrorHandler(on_io_error);
    });
}

Connection::Connection(Display* display, std::string name)
    : display_(display), name_(std::move(name)), lost_(std::make_shared<std::atomic<bool>>(false)) {
    XSetIOErrorExitHandler(display_, on_connection_lost, lost_.get());
}

common::Result<std::unique_ptr<Connection>> Connection::open(const std::optional<std::string>& name) {
    install_handlers();
    Display* display = XOpenDisplay(name ? name->c_str() : nullptr);
    const char* shown = name ? name->c_str() : XDisplayName(nullptr);
    if (!display) {
        return common::make_error(
            fmt::format("cannot open the X display \"{}\" (no displays available for capture)", shown ? shown : ""));
    }
    return std::unique_ptr<Connection>(new Connection(display, DisplayString(display)));
}

Connection::~Connection() {
    // After a lost connection Xlib sends nothing more; closing only frees memory.
    XCloseDisplay(display_);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), outer_(active_trap) { active_trap = this; }

ErrorTrap::~ErrorTrap() { active_trap = outer_; }

std::optional<std::string> ErrorTrap::sync() {
    XSync(display_, False);
    return error();
}

std::optional<std::string> ErrorTrap::error() const {
    if (!caught_) return std::nullopt;
    return describe(display_, first_);
}

}  // namespace pylk::x11
