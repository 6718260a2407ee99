// The cursor on X11 through XFixes. The server tells us when the cursor changes
// (XFixesCursorNotify with the new cursor's serial), so a still cursor costs no
// round trip: each round only reads the events that have already arrived. X has no
// hidden cursor; a cursor that is transparent everywhere is reported as not showing.
#include "common/log.h"
#include "linux/x11_connection.h"
#include "platform/cursor.h"

#include <X11/extensions/Xfixes.h>

namespace pylk::platform {
namespace {

auto cursor_log() { return common::log::get("pylk::x11::cursor"); }

class XCursorSource : public CursorSource {
public:
    explicit XCursorSource(std::optional<std::string> display) : display_(std::move(display)) {}

    std::optional<CursorState> current() override {
        if (!connected()) return std::nullopt;
        Display* d = connection_->display();
        bool changed = !read_once_;
        while (!connection_->lost() && XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == event_base_ + XFixesCursorNotify) changed = true;
        }
        if (connection_->lost()) return std::nullopt;
        if (changed) read_image();
        read_once_ = true;
        if (!image_) return CursorState{serial_, true};  // a failed read: icon() says so
        return CursorState{serial_, showing_};
    }

    std::optional<CursorIcon> icon(std::uint64_t handle) override {
        if (!image_ || handle != serial_) return std::nullopt;
        return image_;
    }

private:
    bool connected() {
        if (connection_ && !connection_->lost()) return true;
        connection_.reset();
        image_.reset();
        read_once_ = false;
        auto opened = x11::Connection::open(display_);
        if (!opened) {
            if (!outage_reported_) cursor_log()->warn("cursor: {}; retrying", opened.error());
            outage_reported_ = true;
            return false;
        }
        connection_ = std::move(opened.value());
        Display* d = connection_->display();
        int error_base;
        if (!XFixesQueryExtension(d, &event_base_, &error_base)) {
            if (!outage_reported_) cursor_log()->warn("cursor: the X display has no XFIXES extension");
            outage_reported_ = true;
            connection_.reset();
            return false;
        }
        int major = 2, minor = 0;
        XFixesQueryVersion(d, &major, &minor);
        XFixesSelectCursorInput(d, DefaultRootWindow(d), XFixesDisplayCursorNotifyMask);
        outage_reported_ = false;
        return true;
    }

    void read_image() {
        Display* d = connection_->display();
        XFixesCursorImage* image = XFixesGetCursorImage(d);
        image_.reset();
        if (!image) {
            // The image could not be read: a fresh handle, so that the watcher records it once.
            serial_ = next_failure_handle_--;
            return;
        }
        serial_ = image->cursor_serial;
        CursorBitmap color{image->width, image->height, {}};
        color.pixels.resize(std::size_t{image->width} * image->height * 4);
        showing_ = false;
        for (std::size_t i = 0; i < std::size_t{image->width} * image->height; ++i) {
            // Each pixel is a long; only its low 32 bits are ARGB (the rest may be sign bits).
            const auto argb = static_cast<std::uint32_t>(image->pixels[i]);
            color.pixels[4 * i] = static_cast<std::uint8_t>(argb);
            color.pixels[4 * i + 1] = static_cast<std::uint8_t>(argb >> 8);
            color.pixels[4 * i + 2] = static_cast<std::uint8_t>(argb >> 16);
            color.pixels[4 * i + 3] = static_cast<std::uint8_t>(argb >> 24);
            showing_ = showing_ || (argb >> 24) != 0;
        }
        image_ = CursorIcon{image->xhot, image->yhot, std::nullopt, std::move(color)};
        XFree(image);
    }

    std::optional<std::string> display_;
    std::unique_ptr<x11::Connection> connection_;
    int event_base_ = 0;
    bool outage_reported_ = false;
    std::uint64_t serial_ = 0;
    std::uint64_t next_failure_handle_ = ~std::uint64_t{0} - 1;
    bool showing_ = false;
    bool read_once_ = false;  // on this connection
    std::optional<CursorIcon> image_;
};

}  // namespace

std::unique_ptr<CursorSource> create_cursor_source() { return std::make_unique<XCursorSource>(std::nullopt); }

}  // namespace pylk::platform
