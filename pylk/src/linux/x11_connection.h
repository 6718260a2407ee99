// Xlib connections that never end the process. Xlib's default handlers exit on any
// protocol error and on a lost connection; here a protocol error is caught by the
// ErrorTrap of the thread that made the request (or logged at debug), and a lost
// connection only marks its Connection as lost: every later call on it fails fast
// and its owner opens a new one.
#pragma once

#include "common/result.h"

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace pylk::x11 {

class Connection {
public:
    // Opens `name` (nothing: the DISPLAY variable).
    static common::Result<std::unique_ptr<Connection>> open(const std::optional<std::string>& name);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* display() const { return display_; }
    const std::string& name() const { return name_; }
    // The server closed the connection or went away.
    bool lost() const { return lost_->load(); }

private:
    Connection(Display* display, std::string name);

    Display* display_;
    std::string name_;
    // Shared with Xlib's exit hook, which may run while the connection is closed.
    std::shared_ptr<std::atomic<bool>> lost_;
};

// Catches the X errors caused by this thread's requests while it lives.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server to process every request sent so far, then describes the
    // first error caught ("BadMatch (invalid parameter attributes) in request 130.4"),
    // or nothing.
    std::optional<std::string> sync();
    // The first error caught so far, without waiting.
    std::optional<std::string> error() const;

private:
    friend int trap_error(Display*, XErrorEvent*);
    Display* display_;
    ErrorTrap* outer_;
    bool caught_ = false;
    XErrorEvent first_{};
};

// Installs the process-wide handlers (idempotent); Connection::open calls it.
void install_handlers();

}  // namespace pylk::x11
