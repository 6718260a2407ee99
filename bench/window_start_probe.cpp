// Starts a window program on $DISPLAY and reports, as one JSON line, the time from its
// start to its window's mapping and to the first frame its page paints, then the resident memory of the program and
// of its WebKit web process at that moment, and ends it with SIGTERM.
// The first painted page is the first time the program's window shows more than one
// colour: before the page's first frame the web view shows a plain background.
// With --after-line TEXT the program's standard output is read as well, and the probe
// waits on for the first frame painted after a line holding TEXT: a page that says in
// the program's log when it has drawn what it waited for (the window's page asks for
// its permissions right after it drew the session state) is timed to that frame.
// WINDOW_PROBE_TRACE=1 prints each line of the program and each painted frame on stderr
// with its time, to see where a start spends it.
// Usage: window_start_probe [--after-line TEXT] <program> [args...]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int ignore_errors(Display*, XErrorEvent*) { return 0; }  // the window may go while we look at it

// Whether the window shows more than one colour.
bool painted(Display* dpy, Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable || a.width < 50 || a.height < 50) return false;
    XImage* image = XGetImage(dpy, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!image) return false;
    unsigned long first = XGetPixel(image, 0, 0);
    bool varied = false;
    for (int y = 0; y < a.height && !varied; ++y)
        for (int x = 0; x < a.width; ++x)
            if (XGetPixel(image, x, y) != first) {
                varied = true;
                break;
            }
    XDestroyImage(image);
    return varied;
}

long rss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

// The resident memory of each direct child of `pid`, by its command name.
std::map<std::string, long> children_rss(int pid) {
    std::map<std::string, long> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid != pid || state == 'Z') continue;
        out[stat.substr(open + 1, close - open - 1)] += rss_kib(std::stoi(name));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string marker;
    if (argc >= 3 && std::string_view(argv[1]) == "--after-line") {
        marker = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: window_start_probe [--after-line TEXT] <program> [args...]\n");
        return 2;
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    int damage_event = 0, damage_error = 0;
    if (!XDamageQueryExtension(dpy, &damage_event, &damage_error)) {
        std::fprintf(stderr, "the X server has no DAMAGE extension\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XSync(dpy, False);

    // With a marker, the program's standard output comes to us through a pipe.
    int out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!marker.empty()) {
        if (pipe(out) != 0) {
            std::perror("pipe");
            return 1;
        }
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
    }
    pid_t pid = 0;
    auto start = Clock::now();
    if (posix_spawnp(&pid, argv[1], &actions, nullptr, argv + 1, environ) != 0) {
        std::perror("posix_spawnp");
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (out[1] >= 0) close(out[1]);
    auto since_start = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
    auto deadline = start + std::chrono::minutes(3);
    std::map<Window, Damage> watched;
    bool done = false;
    int status = 0;
    double shown_ms = -1, first_ms = -1, marked_ms = -1, after_mark_ms = -1;
    std::string pending;  // the output's last line, until its end comes
    // WINDOW_PROBE_TRACE=1: each line of the program and each painted frame on stderr, timed.
    const char* trace_env = std::getenv("WINDOW_PROBE_TRACE");
    const bool trace = trace_env && std::string_view(trace_env) == "1";
    while (!done) {
        while (!done && XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            Window w = 0;
            if (e.type == MapNotify && e.xmap.event == root) {
                w = e.xmap.window;
                if (!watched.count(w)) watched[w] = XDamageCreate(dpy, w, XDamageReportNonEmpty);
                if (shown_ms < 0) shown_ms = since_start();
                if (trace) std::fprintf(stderr, "%8.1f ms  -- a window mapped\n", since_start());
            } else if (e.type == damage_event + XDamageNotify) {
                auto* d = reinterpret_cast<XDamageNotifyEvent*>(&e);
                XDamageSubtract(dpy, d->damage, None, None);
                w = d->drawable;
            }
            if (!w || !watched.count(w) || !painted(dpy, w)) continue;
            double now = since_start();
            if (trace) std::fprintf(stderr, "%8.1f ms  -- a painted frame\n", now);
            if (first_ms < 0) first_ms = now;
            if (marked_ms >= 0 && after_mark_ms < 0) after_mark_ms = now;
            done = marker.empty() || after_mark_ms >= 0;
        }
        if (done) break;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(stderr, "%s ended before its page was painted (status %d)\n", argv[1], status);
            return 1;
        }
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "%s painted no page in time\n", argv[1]);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return 1;
        }
        pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {out[0], POLLIN, 0}};
        poll(fds, out[0] >= 0 ? 2 : 1, 100);  // wakes for X events and output; the timeout notices the program's end
        if (out[0] >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
            char buffer[4096];
            ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) {
                close(out[0]);
                out[0] = -1;
            } else {
                pending.append(buffer, std::size_t(n));
                for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                    if (trace) std::fprintf(stderr, "%8.1f ms  %.*s\n", since_start(), int(end), pending.data());
                    if (marked_ms < 0 &&
                        std::string_view(pending).substr(0, end).find(marker) != std::string_view::npos)
                        marked_ms = since_start();
                    pending.erase(0, end + 1);
                }
            }
        }
    }
    long app = rss_kib(pid);
    long web = 0, others = 0;
    for (const auto& [name, kib] : children_rss(pid)) (name.starts_with("WebKitWebProces") ? web : others) += kib;
    std::printf(
        "{\"window_shown_ms\":%.1f,\"first_frame_ms\":%.1f,\"marked_ms\":%.1f,\"after_mark_frame_ms\":%.1f,"
        "\"app_rss_kib\":%ld,\"web_rss_kib\":%ld,\"other_children_rss_kib\":%ld}\n",
        shown_ms, first_ms, marked_ms, after_mark_ms, app, web, others);
    std::fflush(stdout);
    kill(pid, SIGTERM);
    // The program may still log on its way out: it must not block on a full pipe.
    if (out[0] >= 0) {
        char buffer[4096];
        while (read(out[0], buffer, sizeof buffer) > 0) {}
        close(out[0]);
    }
    waitpid(pid, &status, 0);
    for (auto& [w, d] : watched) XDamageDestroy(dpy, d);
    XCloseDisplay(dpy);
    return 0;
}
