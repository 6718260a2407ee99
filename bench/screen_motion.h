// What the benchmarks that run the real pylk share: a 1920x1080 screen kept in
// full-screen motion by a client of ours, and a process's CPU time.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

inline constexpr int screen_width = 1920, screen_height = 1080;

// User plus system CPU seconds of a process so far; 0 once it is gone.
inline double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.empty()) return 0;
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The debug marker that pylk reads at (300, 150) (PYLK_DEBUG_MARKER=300,150): two rows
// of twenty 24x24 cells, bit i of (frame << 24 | wall-clock ms mod 2^24), white for 1.
inline void draw_marker(Display* dpy, Drawable into, GC gc, std::uint32_t frame) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::uint64_t value = (std::uint64_t(frame & 0xffff) << 24) | (std::uint64_t(ms) & 0xffffff);
    for (int i = 0; i < 40; ++i) {
        XSetForeground(dpy, gc, ((value >> i) & 1) ? 0xffffff : 0x000000);
        XFillRectangle(dpy, into, gc, 300 + 24 * (i % 20), 150 + (i < 20 ? 0 : 24), 24, 24);
    }
}

// A client of ours that paints on its own thread until it is destroyed.
class Painter {
public:
    using Body = std::function<void(Display*, Window root, GC, const std::atomic<bool>& stop)>;
    Painter(const std::string& display, Body body)
        : thread_([this, display, body = std::move(body)] {
              Display* dpy = XOpenDisplay(display.c_str());
              if (!dpy) return;
              Window root = DefaultRootWindow(dpy);
              GC gc = XCreateGC(dpy, root, 0, nullptr);
              body(dpy, root, gc, stop_);
              XFreeGC(dpy, gc);
              XCloseDisplay(dpy);
          }) {}
    ~Painter() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Repaints the whole screen every `period` (1/60 s unless told): a picture with
// gradients, bars and a grid that scrolls sideways, plus the debug marker with the
// wall clock.
class Motion {
public:
    explicit Motion(const std::string& display, std::chrono::microseconds period = std::chrono::microseconds(16667))
        : painter_(display, [period](Display* dpy, Window root, GC gc, const std::atomic<bool>& stop) {
              paint(dpy, root, gc, stop, period);
          }) {}

private:
    static void paint(Display* dpy, Window root, GC gc, const std::atomic<bool>& stop,
                      std::chrono::microseconds period) {
        const int wide = screen_width * 2;
        std::vector<std::uint32_t> pixels(std::size_t(wide) * screen_height);
        for (int y = 0; y < screen_height; ++y)
            for (int x = 0; x < wide; ++x) {
                const int xx = x % screen_width;
                std::uint32_t r = (xx * 255 / screen_width), g = (y * 255 / screen_height),
                              b = ((xx / 240) % 2) ? 200 : 40;
                if (x % 64 == 0 || y % 64 == 0) r = g = b = 255;
                if (y > 700 && y < 800) r = (xx / 8) % 2 ? 255 : 0;
                pixels[std::size_t(y) * wide + x] = (r << 16) | (g << 8) | b;
            }
        XImage* image = XCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), 24, ZPixmap, 0,
                                     reinterpret_cast<char*>(pixels.data()), wide, screen_height, 32, wide * 4);
        // Each frame is composed off screen and copied in one request, so that the
        // screen never shows a picture without its marker.
        Pixmap back = XCreatePixmap(dpy, root, screen_width, screen_height, 24);
        auto next = std::chrono::steady_clock::now();
        for (std::uint32_t frame = 0; !stop; ++frame) {
            XPutImage(dpy, back, gc, image, int(frame * 8) % screen_width, 0, 0, 0, screen_width, screen_height);
            draw_marker(dpy, back, gc, frame);
            XCopyArea(dpy, back, root, gc, 0, 0, screen_width, screen_height, 0, 0);
            XSync(dpy, False);
            next += period;
            std::this_thread::sleep_until(next);
        }
        XFreePixmap(dpy, back);
        image->data = nullptr;
        XDestroyImage(image);
    }

    Painter painter_;
};

// Changes a small part of an otherwise still screen ten times a second, as typing
// does: the debug marker with the wall clock at (300, 150) and a 96x96 square below
// it in a new colour each time.
class SmallChanges {
public:
    explicit SmallChanges(const std::string& display) : painter_(display, paint) {}

private:
    static void paint(Display* dpy, Window root, GC gc, const std::atomic<bool>& stop) {
        auto next = std::chrono::steady_clock::now();
        for (std::uint32_t n = 0; !stop; ++n) {
            draw_marker(dpy, root, gc, n);
            XSetForeground(dpy, gc, (n % 2) ? 0xe02020 : 0x2050e0);
            XFillRectangle(dpy, root, gc, 300, 198, 96, 96);
            XSync(dpy, False);
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
        }
    }

    Painter painter_;
};

// Repaints the whole screen every 1/60 s (one copy of the whole screen from an
// off-screen picture) while only about a tenth of it changes: a still picture with a
// box that moves across it and a running counter, as a test pattern with a moving
// part does.
class SparseMotion {
public:
    explicit SparseMotion(const std::string& display) : painter_(display, paint) {}

private:
    static void paint(Display* dpy, Window root, GC gc, const std::atomic<bool>& stop) {
        Pixmap still = XCreatePixmap(dpy, root, screen_width, screen_height, 24);
        for (int i = 0; i < 8; ++i) {
            XSetForeground(dpy, gc, 0x202020 + 0x1a1a1a * std::uint32_t(i % 8));
            XFillRectangle(dpy, still, gc, i * screen_width / 8, 0, screen_width / 8, screen_height);
        }
        XSetForeground(dpy, gc, 0xffffff);
        for (int y = 0; y < screen_height; y += 64) XDrawLine(dpy, still, gc, 0, y, screen_width, y);
        Pixmap back = XCreatePixmap(dpy, root, screen_width, screen_height, 24);
        auto next = std::chrono::steady_clock::now();
        for (std::uint32_t frame = 0; !stop; ++frame) {
            XCopyArea(dpy, still, back, gc, 0, 0, screen_width, screen_height, 0, 0);
            const int x = int(frame * 6) % (screen_width - 320), y = 300 + int(frame * 3) % 400;
            XSetForeground(dpy, gc, 0xe0c020 ^ (frame * 0x010305));
            XFillRectangle(dpy, back, gc, x, y, 320, 200);
            XSetForeground(dpy, gc, 0x000000);
            XFillRectangle(dpy, back, gc, 40, 40, 240, 48);
            const std::string count = std::to_string(frame);
            XSetForeground(dpy, gc, 0xffffff);
            XDrawString(dpy, back, gc, 60, 70, count.c_str(), int(count.size()));
            XCopyArea(dpy, back, root, gc, 0, 0, screen_width, screen_height, 0, 0);
            XSync(dpy, False);
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
        }
        XFreePixmap(dpy, back);
        XFreePixmap(dpy, still);
    }

    Painter painter_;
};

// A terminal of 1266 x 1000 pixels scrolling one text line (17 rows) every 1/60 s:
// the text moves up in the window and a new line is written at the bottom.
class Scrolling {
public:
    explicit Scrolling(const std::string& display) : painter_(display, paint) {}

private:
    static constexpr int left = 0, top = 40, wide = 1266, high = 1000, line = 17;
    static void paint(Display* dpy, Window root, GC gc, const std::atomic<bool>& stop) {
        XSetForeground(dpy, gc, 0x101010);
        XFillRectangle(dpy, root, gc, left, top, wide, high);
        auto next = std::chrono::steady_clock::now();
        for (std::uint32_t n = 0; !stop; ++n) {
            XCopyArea(dpy, root, root, gc, left, top + line, wide, high - line, left, top);
            XSetForeground(dpy, gc, 0x101010);
            XFillRectangle(dpy, root, gc, left, top + high - line, wide, line);
            std::string text = std::to_string(n) + ": ";
            while (text.size() < 200)
                text += "the quick brown fox jumps over the lazy dog " + std::to_string(n * 7919 % 1000);
            XSetForeground(dpy, gc, 0xd0d0d0);
            XDrawString(dpy, root, gc, left + 4, top + high - 4, text.c_str(), int(text.size()));
            XSync(dpy, False);
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
        }
    }

    Painter painter_;
};

}  // namespace bench
