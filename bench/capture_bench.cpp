// What capturing costs on a 1920x1080 Xvfb, next to ffmpeg's x11grab in the same run:
// CPU time per full frame, per small changed region (a 200x50 line of text), and per
// second of a still screen. "client" is this process (or ffmpeg), "server" the Xvfb
// process, which does the copy into shared memory for both.
//
//   build/release/pylk/capture_bench [seconds per phase, default 5]
#include "common/log.h"
#include "linux/x11_display.h"
#include "linux/x11_test_support.h"
#include "support/process.h"
#include "video/capture.h"
#include "video/displays.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr int width = 1920, height = 1080;

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// User + system time of another process, from /proc.
double other_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// CPU time of this process's thread named `name`, from /proc.
double thread_cpu_seconds(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n != name) continue;
        // schedstat: nanoseconds on the CPU, finer than the clock ticks of stat.
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        in >> ns;
        return ns / 1e9;
    }
    return 0;
}

// A child process that fills a rectangle of the screen with alternating colours, 60
// times a second, until killed. Its own CPU time is not this process's.
pid_t start_painter(const std::string& display, int x, int y, int w, int h) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) ::_exit(1);
    GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
    for (unsigned long i = 0;; ++i) {
        XSetForeground(dpy, gc, (i & 1) ? 0x3366cc : 0xcc6633);
        XFillRectangle(dpy, DefaultRootWindow(dpy), gc, x, y, w, h);
        XSync(dpy, False);
        std::this_thread::sleep_for(std::chrono::microseconds(16667));
    }
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

struct Figures {
    double client_ms = 0, server_ms = 0;
    std::uint64_t frames = 0;
};

// Our capture while a painter changes (x, y, w, h) for `seconds`.
Figures measure_capture(pylk::DesktopCapture& capture, pid_t xvfb, const std::string& display, int x, int y, int w,
                        int h, double seconds) {
    pid_t painter = w > 0 ? start_painter(display, x, y, w, h) : 0;
    std::this_thread::sleep_for(300ms);  // let it settle
    capture.take_damage();
    const std::uint64_t frames0 = capture.buffer()->lock()->frames;
    const double client0 = process_cpu_seconds(), server0 = other_cpu_seconds(xvfb);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double client1 = process_cpu_seconds(), server1 = other_cpu_seconds(xvfb);
    const std::uint64_t frames1 = capture.buffer()->lock()->frames;
    if (painter) stop(painter);
    capture.take_damage();
    return {(client1 - client0) * 1e3, (server1 - server0) * 1e3, frames1 - frames0};
}

// ffmpeg grabbing `frames` frames at 60 fps; its CPU time and the server's.
Figures measure_ffmpeg(const std::string& display, pid_t xvfb, int frames) {
    const double server0 = other_cpu_seconds(xvfb);
    pid_t pid = ::fork();
    if (pid == 0) {
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        const std::string count = std::to_string(frames);
        ::execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0",
                 "-framerate", "60", "-video_size", size.c_str(), "-i", display.c_str(), "-frames:v", count.c_str(),
                 "-c:v", "copy", "-f", "null", "-", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double server1 = other_cpu_seconds(xvfb);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    const double client = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                          double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return {client * 1e3, (server1 - server0) * 1e3, std::uint64_t(frames)};
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    common::log::init("warn", common::log::ColorStyle::never);

    const std::string display = ":" + std::to_string(pylk::testing::unused_display_number(600 + ::getpid() % 100));
    test_support::Process xvfb({"/usr/bin/Xvfb",
                                {display, "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                                 "+extension", "DAMAGE", "-nolisten", "tcp", "-noreset"},
                                {}});
    for (int i = 0; i < 200; ++i) {
        if (Display* d = XOpenDisplay(display.c_str())) {
            XCloseDisplay(d);
            break;
        }
        std::this_thread::sleep_for(50ms);
    }

    // What the painter alone costs the server, to tell it apart from capturing.
    const pid_t painter = start_painter(display, 0, 0, width, height);
    std::this_thread::sleep_for(300ms);
    const double paint0 = other_cpu_seconds(xvfb.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double paint_ms_per_frame = (other_cpu_seconds(xvfb.pid()) - paint0) * 1e3 / (seconds * 60);
    stop(painter);

    auto system = pylk::x11::make_display_system(display);
    pylk::Displays displays(*system);
    auto started = pylk::DesktopCapture::start(pylk::display_capture_source(displays));
    if (!started) {
        std::fprintf(stderr, "capture: %s\n", started.error().c_str());
        return 1;
    }
    auto& capture = *started.value();

    std::printf(
        "capture on a %dx%d Xvfb, %.0f s per phase; CPU time in ms (client = capturing process, server = Xvfb)\n",
        width, height, seconds);
    std::printf("%-34s %10s %12s %12s\n", "", "frames", "client/frame", "server/frame");
    auto row = [](const char* what, const Figures& f) {
        if (f.frames == 0) {
            std::printf("%-34s %10s\n", what, "no frames");
            return;
        }
        std::printf("%-34s %10llu %12.3f %12.3f\n", what, static_cast<unsigned long long>(f.frames),
                    f.client_ms / f.frames, f.server_ms / f.frames);
    };

    const Figures full = measure_capture(capture, xvfb.pid(), display, 0, 0, width, height, seconds);
    row("pylk, full frame", full);
    std::printf("%-34s %10s %12s %12.3f\n", "  (of which painting, no capture)", "", "", paint_ms_per_frame);
    const Figures line = measure_capture(capture, xvfb.pid(), display, 300, 200, 200, 50, seconds);
    row("pylk, 200x50 region", line);

    // ffmpeg: the difference of a short and a long run leaves its start-up out.
    const int short_run = 30, long_run = 30 + int(seconds * 60);
    const Figures a = measure_ffmpeg(display, xvfb.pid(), short_run);
    const Figures b = measure_ffmpeg(display, xvfb.pid(), long_run);
    const Figures ffmpeg{b.client_ms - a.client_ms, b.server_ms - a.server_ms, b.frames - a.frames};
    if (a.frames == 0 || b.frames == 0) {
        std::printf("%-34s %10s\n", "ffmpeg -f x11grab, full frame", "failed");
    } else {
        row("ffmpeg -f x11grab, full frame", ffmpeg);
    }

    const double thread0 = thread_cpu_seconds("capture");
    const Figures still = measure_capture(capture, xvfb.pid(), display, 0, 0, 0, 0, seconds);
    const double still_thread_ms = (thread_cpu_seconds("capture") - thread0) * 1e3;
    std::printf("%-34s %10llu %12.3f %12.3f   (ms per second; the capture thread: %.3f)\n", "pylk, still screen",
                static_cast<unsigned long long>(still.frames), still.client_ms / seconds, still.server_ms / seconds,
                still_thread_ms / seconds);

    if (a.frames && b.frames && full.frames)
        std::printf("full frame, pylk / ffmpeg: client %.2f, client + server without painting %.2f\n",
                    (full.client_ms / full.frames) / (ffmpeg.client_ms / ffmpeg.frames),
                    ((full.client_ms + full.server_ms) / full.frames - paint_ms_per_frame) /
                        ((ffmpeg.client_ms + ffmpeg.server_ms) / ffmpeg.frames));
    capture.stop();
    return 0;
}
