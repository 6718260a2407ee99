// Xlib's default error handlers end the process. Every X11 client of this server
// installs these instead: protocol errors are logged (at debug level), and a lost
// connection marks that connection dead instead of exiting.
#pragma once

#include <X11/Xlib.h>

#include <atomic>

namespace pylk::x11 {

// Installs the process-wide handlers once; later calls do nothing.
void install_x_error_handlers();

// From now on a lost connection sets `lost` (which must outlive the display) and
// Xlib goes on without the process ending; the display is then only fit to close.
void watch_connection(Display* display, std::atomic<bool>& lost);

}  // namespace pylk::x11
