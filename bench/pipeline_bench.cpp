// The whole pipeline of the real pylk on a 1920x1080 Xvfb, next to ffmpeg's
// `x11grab ... -c:v libx264 -preset ultrafast -tune zerolatency` on the same screen
// in the same run. Each is pinned to the same 2 cores (taskset); a viewer on
// loopback acknowledges every frame pylk sends.
//
// - a still screen: CPU per second;
// - full-screen motion (a client of ours repaints the whole screen 60 times a
//   second): frames per second sent and CPU per frame;
// - capture-to-send latency from the debug marker (PYLK_DEBUG_MARKER): the motion
//   client draws the wall clock into every frame, pylk logs its age when the frame
//   is sent ("marker sent age N ms").
//
// - a small change on a still screen (what typing or a blinking caret makes: the
//   marker and a 96x96 square, ten times a second): capture-to-send latency.
//
// - with --cost: pylk's own work beside libx264's, for four 1080p60 scenes (full-screen
//   motion of which a tenth of the 16x16 blocks change, every block changing, a scrolling
//   terminal-like window, every block changing 120 times a second): CPU seconds per second and per frame sent, each
//   thread's share (the encoder threads are libx264), the threads that ended during the window (work started on
//   short-lived threads), and the frame loop's wake-ups per frame sent.
//
//   build/release/bench/pylk_pipeline_bench [seconds per phase, default 10] [--cores=0,1] [--small-only] [--cost]
//                                           [--pylk=another/pylk]
#include "support/build_file.h"
#include "support/process.h"
#include "support/ws_client.h"
#include "support/xvfb.h"
// Last: Xlib's macros (None, Status, ...) clash with the names of other headers.
#include "frame_acks.h"
#include "screen_motion.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using test_support::Process;

namespace {

constexpr int width = bench::screen_width, height = bench::screen_height;
using bench::cpu_seconds;
using bench::Motion;
using bench::Scrolling;
using bench::SmallChanges;
using bench::SparseMotion;
std::string cores = "0,1";
std::string pylk_binary = PYLK_BINARY;  // --pylk=PATH measures another build (a "before")
const std::string password = "bench";

// A viewer that switches video on and acknowledges every whole frame (and does not
// answer pings, as the figures of earlier runs did not).
class Viewer {
public:
    explicit Viewer(unsigned short port) : ws_(port, "/ws", {{"Authorization", "Bearer " + password}}) {
        ws_.send_text("v,1");
        thread_ = std::thread([this] { run(); });
    }
    ~Viewer() {
        stop_ = true;
        thread_.join();
    }
    std::uint64_t frames() const { return frames_; }

private:
    void run() {
        // pylk's pings go unanswered, as before the shared helper: its figures stay comparable.
        bench::FrameAcks acks(false);
        while (!stop_) {
            // The client gives a connection up after a read's time-out, so the time-out is
            // long: pylk pings every 500 ms, and a busy machine may start the motion late.
            auto m = ws_.read(10s);
            if (!m) return;
            if (acks.take(ws_, *m).frame_done) frames_ += 1;
        }
    }

    test_support::WsClient ws_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> frames_{0};
    std::thread thread_;
};

struct Figures {
    double cpu = 0;      // seconds of CPU
    double frames = 0;   // frames produced
    double seconds = 0;  // wall time
};

struct Ages {
    std::vector<double> grab, sent;  // ms from drawing to the frame loop's grab, and to the send
    std::vector<double> encode;      // ms the encode thread spent on each marked frame
};

enum class Load { still, motion, small, sparse, scrolling, fast };

// One thread of a process: its name and CPU seconds and voluntary switches so far.
struct ThreadSample {
    std::string name;
    double cpu = 0;
    std::uint64_t switches = 0;
};
std::map<int, ThreadSample> thread_samples(pid_t pid) {
    std::map<int, ThreadSample> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const int tid = std::atoi(entry.path().filename().c_str());
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        ThreadSample t;
        t.name = text.substr(open + 1, close - open - 1);
        std::istringstream fields(text.substr(close + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i) fields >> skip;
        long utime = 0, stime = 0;
        fields >> utime >> stime;
        t.cpu = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.switches = std::stoull(line.substr(24));
        out[tid] = t;
    }
    return out;
}

// Where pylk's CPU went during a window.
struct Cost {
    struct Part {
        std::string label;
        double cpu = 0;
        double switches = 0;
    };
    std::vector<Part> parts;  // in thread-start order; the encoder threads summed as one
    double encoder = 0;       // libx264's threads ("enc-N")
    double ended = 0;         // threads that ended during the window (or before, unseen)
};

// The threads named "capture" are, in start order, the capture thread, the frame loop
// (the supervisor) and then anything the frame loop starts. libx264 runs in the
// encoder threads ("enc-N") and in threads of its own that it starts while the
// encoders open, between the capture thread and "encode", unnamed (the process's name).
Cost thread_cost(const std::map<int, ThreadSample>& before, const std::map<int, ThreadSample>& after,
                 double process_cpu) {
    Cost c;
    int captures = 0;
    bool encode_seen = false;
    double live = 0;
    Cost::Part encoder{"enc-* and libx264's own (libx264)"};
    for (const auto& [tid, t] : after) {
        const auto was = before.find(tid);
        const double cpu = t.cpu - (was == before.end() ? 0 : was->second.cpu);
        const double sw = double(t.switches - (was == before.end() ? 0 : was->second.switches));
        live += cpu;
        if (t.name == "encode") encode_seen = true;
        const bool x264_own = captures == 1 && !encode_seen && t.name != "capture";
        if (t.name.rfind("enc-", 0) == 0 || x264_own) {
            encoder.cpu += cpu;
            encoder.switches += sw;
            continue;
        }
        std::string label = t.name;
        if (t.name == "capture") {
            static const char* roles[] = {"capture (capture thread)", "capture (frame loop)"};
            label = captures < 2 ? roles[captures] : "capture (started by the frame loop)";
            ++captures;
        }
        c.parts.push_back({label, cpu, sw});
    }
    c.encoder = encoder.cpu;
    c.parts.push_back(encoder);
    c.ended = std::max(0.0, process_cpu - live);
    return c;
}

Figures measure_pylk(const test_support::Xvfb& x, std::chrono::seconds phase, Load load, Ages* ages,
                     std::vector<std::string> extra = {}, Cost* cost = nullptr) {
    const bool marked = load == Load::motion || load == Load::small;
    std::vector<std::string> args = {"-c", cores, pylk_binary, "--port=0", "--audio-enabled=false"};
    args.insert(args.end(), extra.begin(), extra.end());
    Process pylk({"/usr/bin/taskset",
                  args,
                  {{"DISPLAY", x.display()},
                   {"PYLK_PASSWORD", password},
                   {"PYLK_LOG_STYLE", "never"},
                   {"PYLK_DEBUG_MARKER", marked ? std::optional<std::string>("300,150") : std::nullopt}}});
    const auto port = test_support::listening_port(pylk, 20s);
    if (port == 0) {
        std::fprintf(stderr, "pylk did not start:\n%s\n", pylk.stderr_text().c_str());
        std::exit(1);
    }
    std::unique_ptr<Motion> mover;
    std::unique_ptr<SmallChanges> typist;
    std::unique_ptr<SparseMotion> sparse;
    std::unique_ptr<Scrolling> scroller;
    if (load == Load::motion) mover = std::make_unique<Motion>(x.display());
    if (load == Load::fast) mover = std::make_unique<Motion>(x.display(), std::chrono::microseconds(8333));
    if (load == Load::small) typist = std::make_unique<SmallChanges>(x.display());
    if (load == Load::sparse) sparse = std::make_unique<SparseMotion>(x.display());
    if (load == Load::scrolling) scroller = std::make_unique<Scrolling>(x.display());
    Viewer viewer(port);
    std::this_thread::sleep_for(2s);  // the first keyframe and the paint-over of a still screen are done
    const std::size_t log_start = pylk.stderr_text().size();
    const auto threads0 = cost ? thread_samples(pylk.pid()) : std::map<int, ThreadSample>{};
    const double cpu0 = cpu_seconds(pylk.pid());
    const std::uint64_t frames0 = viewer.frames();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(phase);
    Figures f;
    f.cpu = cpu_seconds(pylk.pid()) - cpu0;
    if (cost) *cost = thread_cost(threads0, thread_samples(pylk.pid()), f.cpu);
    f.frames = double(viewer.frames() - frames0);
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (ages) {
        const std::string log = pylk.stderr_text().substr(log_start);
        auto collect = [&](const std::regex& re, std::vector<double>& into) {
            for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it)
                if (const double age = std::stod((*it)[1]); age >= 0 && age < 10000) into.push_back(age);
        };
        collect(std::regex("marker grab frame [0-9]+ age (-?[0-9]+) ms"), ages->grab);
        collect(std::regex("marker sent age (-?[0-9]+) ms"), ages->sent);
        collect(std::regex("marker sent age -?[0-9]+ ms \\(encode ([0-9]+) us\\)"), ages->encode);
        for (double& us : ages->encode) us /= 1000;
    }
    return f;
}

Figures measure_ffmpeg(const test_support::Xvfb& x, std::chrono::seconds phase, bool motion) {
    const std::string seconds = std::to_string(phase.count() + 6);
    Process ffmpeg({"/usr/bin/taskset",
                    {"-c",
                     cores,
                     "ffmpeg",
                     "-nostdin",
                     "-loglevel",
                     "error",
                     "-progress",
                     "pipe:1",
                     "-f",
                     "x11grab",
                     "-framerate",
                     "60",
                     "-video_size",
                     std::to_string(width) + "x" + std::to_string(height),
                     "-i",
                     x.display(),
                     "-t",
                     seconds,
                     "-c:v",
                     "libx264",
                     "-preset",
                     "ultrafast",
                     "-tune",
                     "zerolatency",
                     "-f",
                     "null",
                     "-"},
                    {}});
    std::unique_ptr<Motion> mover;
    if (motion) mover = std::make_unique<Motion>(x.display());
    auto frames_so_far = [&] {
        const std::string out = ffmpeg.stdout_text();
        const auto at = out.rfind("frame=");
        return at == std::string::npos ? 0.0 : std::atof(out.c_str() + at + 6);
    };
    std::this_thread::sleep_for(2s);
    const double cpu0 = cpu_seconds(ffmpeg.pid());
    const double frames0 = frames_so_far();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(phase);
    Figures f;
    f.cpu = cpu_seconds(ffmpeg.pid()) - cpu0;
    f.frames = frames_so_far() - frames0;  // progress is reported about twice a second
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return f;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

void print_cost(const test_support::Xvfb& x, std::chrono::seconds phase) {
    std::printf("pylk's own work (all but libx264) at 1080p60, default options, pinned to cores %s:\n", cores.c_str());
    const std::pair<Load, const char*> scenes[] = {{Load::sparse, "full-screen motion, 1/10 of blocks change"},
                                                   {Load::motion, "every block changes"},
                                                   {Load::scrolling, "scrolling 1266 px wide window"},
                                                   {Load::fast, "every block changes, painted at 120 fps"}};
    for (const auto& [load, name] : scenes) {
        Cost cost;
        const Figures f = measure_pylk(x, phase, load, nullptr, {}, &cost);
        const double frames = std::max(1.0, f.frames);
        std::printf(
            "%s: %.1f fps sent, pylk %.3f CPU s/s, %.2f ms CPU/frame; own work %.1f %% of pylk's CPU "
            "(%.3f CPU s/s, %.2f ms/frame) (target < 8 %%)\n",
            name, f.frames / f.seconds, f.cpu / f.seconds, f.cpu / frames * 1000,
            100 * (f.cpu - cost.encoder) / std::max(1e-9, f.cpu), (f.cpu - cost.encoder) / f.seconds,
            (f.cpu - cost.encoder) / frames * 1000);
        for (const auto& part : cost.parts)
            if (part.cpu > 0 || part.switches > 0)
                std::printf("    %-38s %5.1f %%  %6.3f ms/frame  %6.2f wake-ups/frame\n", part.label.c_str(),
                            100 * part.cpu / std::max(1e-9, f.cpu), part.cpu / frames * 1000, part.switches / frames);
        std::printf("    %-38s %5.1f %%  %6.3f ms/frame\n", "threads that ended (started per frame)",
                    100 * cost.ended / std::max(1e-9, f.cpu), cost.ended / frames * 1000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::chrono::seconds phase(10);
    bool small_only = false;  // only the small changes (for a profiler attached to pylk)
    bool cost_only = false;   // only pylk's own work per scene
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--cores=", 0) == 0) cores = a.substr(8);
        else if (a == "--small-only") small_only = true;
        else if (a == "--cost") cost_only = true;
        else if (a.rfind("--pylk=", 0) == 0) pylk_binary = a.substr(7);
        else phase = std::chrono::seconds(std::max(2, std::atoi(a.c_str())));
    }
    test_support::Xvfb x(width, height);
    {
        Display* dpy = XOpenDisplay(x.display().c_str());
        if (dpy) {
            // A desktop-like still picture: a coloured background with a few windows.
            Window root = DefaultRootWindow(dpy);
            GC gc = XCreateGC(dpy, root, 0, nullptr);
            XSetForeground(dpy, gc, 0x3a6ea5);
            XFillRectangle(dpy, root, gc, 0, 0, width, height);
            for (int i = 0; i < 6; ++i) {
                XSetForeground(dpy, gc, 0xf0f0f0);
                XFillRectangle(dpy, root, gc, 100 + i * 280, 100 + i * 120, 600, 400);
                XSetForeground(dpy, gc, 0x203040 * (i + 1));
                XFillRectangle(dpy, root, gc, 100 + i * 280, 100 + i * 120, 600, 30);
            }
            XSync(dpy, False);
            XFreeGC(dpy, gc);
            XCloseDisplay(dpy);
        }
    }
    std::printf("pipeline bench: %dx%d Xvfb, pylk and ffmpeg each pinned to cores %s, %lld s per phase\n", width,
                height, cores.c_str(), static_cast<long long>(phase.count()));

    if (cost_only) {
        print_cost(x, phase);
        return 0;
    }
    if (!small_only) {
        const Figures still = measure_pylk(x, phase, Load::still, nullptr);
        const Figures still_ff = measure_ffmpeg(x, phase, false);
        std::printf(
            "still screen   pylk   %.4f CPU s/s (%.0f frames)   ffmpeg %.4f CPU s/s   ratio %.4f (target <= 0.02)\n",
            still.cpu / still.seconds, still.frames, still_ff.cpu / still_ff.seconds,
            (still.cpu / still.seconds) / std::max(1e-9, still_ff.cpu / still_ff.seconds));

        Ages ages;
        const Figures motion = measure_pylk(x, phase, Load::motion, &ages);
        const Figures motion_ff = measure_ffmpeg(x, phase, true);
        const double fps = motion.frames / motion.seconds, fps_ff = motion_ff.frames / motion_ff.seconds;
        const double per_frame = motion.cpu / std::max(1.0, motion.frames) * 1000;
        const double per_frame_ff = motion_ff.cpu / std::max(1.0, motion_ff.frames) * 1000;
        std::printf("motion         pylk   %.1f fps sent, %.2f ms CPU/frame   ffmpeg %.1f fps, %.2f ms CPU/frame\n",
                    fps, per_frame, fps_ff, per_frame_ff);
        std::printf("               fps sent %.1f of 60 (target >= 58); CPU per frame ratio %.2f (target <= 0.8)\n",
                    fps, per_frame / std::max(1e-9, per_frame_ff));
        std::printf(
            "latency        drawn-to-sent from the marker: p50 %.1f ms, p99 %.1f ms over %zu frames "
            "(target p50 <= 8)\n",
            percentile(ages.sent, 0.5), percentile(ages.sent, 0.99), ages.sent.size());
        std::printf("               of which drawn-to-grab p50 %.1f ms, p99 %.1f ms (X server and capture thread)\n",
                    percentile(ages.grab, 0.5), percentile(ages.grab, 0.99));
        // The same motion with the picture cut into 4 stripes encoded in parallel.
        Ages striped;
        const Figures motion4 = measure_pylk(x, phase, Load::motion, &striped, {"--stripes=4"});
        std::printf("with --stripes=4: %.1f fps sent, %.2f ms CPU/frame, drawn-to-sent p50 %.1f ms, p99 %.1f ms\n",
                    motion4.frames / motion4.seconds, motion4.cpu / std::max(1.0, motion4.frames) * 1000,
                    percentile(striped.sent, 0.5), percentile(striped.sent, 0.99));
    }
    // A small change at a time on a still screen, with the default single stripe and with 4.
    for (const char* stripes : {"--stripes=1", "--stripes=4"}) {
        Ages small;
        measure_pylk(x, phase, Load::small, &small, {stripes});
        std::printf(
            "small change (%s): drawn-to-sent p50 %.1f ms, p99 %.1f ms over %zu frames, of which encode p50 %.1f "
            "ms%s\n",
            stripes, percentile(small.sent, 0.5), percentile(small.sent, 0.99), small.sent.size(),
            percentile(small.encode, 0.5), std::string(stripes) == "--stripes=1" ? " (target p50 <= 3)" : "");
    }
    return 0;
}
