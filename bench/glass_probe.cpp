// The X side of the glass-to-glass benchmark: a small X client that paints on
// command and says when the X server has done it.
//
// Reads lines from standard input:
//   paint N RRGGBB   fill a square in that colour, with the debug marker (wall-clock
//                    milliseconds and the number N) above it; after XSync answers
//                    "painted N <wall-clock microseconds since the Unix epoch>"
// Options: --at=X,Y (the marker's top left corner; the square sits right below it),
//          --size=S (the square's side, default 96).
#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::int64_t wall_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    int x = 600, y = 400, size = 96;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--at=", 0) == 0) std::sscanf(a.c_str() + 5, "%d,%d", &x, &y);
        if (a.rfind("--size=", 0) == 0) size = std::atoi(a.c_str() + 7);
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "glass_probe: cannot open the X display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(dpy);
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command != "paint") continue;
        unsigned long n = 0, rgb = 0;
        std::string colour;
        in >> n >> colour;
        rgb = std::strtoul(colour.c_str(), nullptr, 16);
        // The marker the frame loop reads: two rows of twenty 24x24 cells, bit i of
        // (N << 24 | wall-clock ms mod 2^24), white for 1.
        const std::uint64_t ms = static_cast<std::uint64_t>(wall_us() / 1000);
        const std::uint64_t value = (std::uint64_t(n & 0xffff) << 24) | (ms & 0xffffff);
        for (int i = 0; i < 40; ++i) {
            XSetForeground(dpy, gc, ((value >> i) & 1) ? 0xffffff : 0x000000);
            XFillRectangle(dpy, root, gc, x + 24 * (i % 20), y + (i < 20 ? 0 : 24), 24, 24);
        }
        XSetForeground(dpy, gc, rgb);
        XFillRectangle(dpy, root, gc, x, y + 48, size, size);
        XSync(dpy, False);
        std::printf("painted %lu %lld\n", n, static_cast<long long>(wall_us()));
        std::fflush(stdout);
    }
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
    return 0;
}
