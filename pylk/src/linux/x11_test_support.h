// Test helpers for the X11 layer: an X client that paints known pixels on the root
// window and reads the screen back the ordinary way (XGetImage), for comparison.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/xvfb.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pylk::testing {

class Painter {
public:
    explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        if (!dpy_) throw std::runtime_error("cannot open " + display);
        root_ = DefaultRootWindow(dpy_);
        gc_ = XCreateGC(dpy_, root_, 0, nullptr);
    }
    ~Painter() {
        XFreeGC(dpy_, gc_);
        XCloseDisplay(dpy_);
    }
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    // Fills the rectangle with a pattern that differs per pixel; `seed` varies it.
    void pattern(int x, int y, int w, int h, std::uint32_t seed) {
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * h);
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                pixels[static_cast<std::size_t>(j) * w + i] =
                    ((seed * 2654435761u) ^ static_cast<std::uint32_t>((x + i) * 7919 + (y + j) * 104729)) & 0xffffff;
        XImage* image = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), 24, ZPixmap, 0,
                                     reinterpret_cast<char*>(pixels.data()), w, h, 32, w * 4);
        XPutImage(dpy_, root_, gc_, image, 0, 0, x, y, w, h);
        image->data = nullptr;  // owned by the vector
        XDestroyImage(image);
        XSync(dpy_, False);
    }

    // A mapped window at (x, y) that no window manager moves, filled with `rgb`.
    Window window(int x, int y, int w, int h, unsigned long rgb) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = rgb;
        Window win = XCreateWindow(dpy_, root_, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect | CWBackPixel, &a);
        XMapWindow(dpy_, win);
        XSync(dpy_, False);
        return win;
    }

    void fill_window(Window win, int x, int y, int w, int h, unsigned long rgb) {
        XSetForeground(dpy_, gc_, rgb);
        XFillRectangle(dpy_, win, gc_, x, y, w, h);
        XSync(dpy_, False);
    }

    void fill(int x, int y, int w, int h, unsigned long rgb) {
        XSetForeground(dpy_, gc_, rgb);
        XFillRectangle(dpy_, root_, gc_, x, y, w, h);
        XSync(dpy_, False);
    }

    // The screen's pixels of the rectangle, B, G, R, X per pixel, rows of w * 4 bytes.
    std::vector<std::uint8_t> read(int x, int y, int w, int h) {
        XImage* image = XGetImage(dpy_, root_, x, y, w, h, AllPlanes, ZPixmap);
        if (!image) throw std::runtime_error("XGetImage failed");
        std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
        for (int j = 0; j < h; ++j)
            std::memcpy(out.data() + static_cast<std::size_t>(j) * w * 4, image->data + j * image->bytes_per_line,
                        static_cast<std::size_t>(w) * 4);
        XDestroyImage(image);
        return out;
    }

private:
    Display* dpy_;
    Window root_;
    GC gc_;
};

// Runs each command with DISPLAY set to the server; true when all succeed.
inline bool run_all(const test_support::Xvfb& xvfb, std::initializer_list<std::string> commands) {
    for (const auto& c : commands)
        if (xvfb.run(c + " >/dev/null") != 0) return false;
    return true;
}

// A display number no server uses, from `first` on. High numbers stay clear of the
// servers that tests start with -displayfd (those take the lowest free number).
inline int unused_display_number(int first) {
    for (int n = first;; ++n)
        if (!std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") &&
            !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)))
            return n;
}

}  // namespace pylk::testing
