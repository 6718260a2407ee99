// Encode cost per 1920×1080 frame: pylk's encode thread with 1 and 4 stripes at the
// default settings, next to the ffmpeg tool encoding the same raw frames with libx264
// (ultrafast, zerolatency, the same CRF) in the same run. Prints the figures and the
// ratio pylk / ffmpeg per frame (target: at most 1.0).
//
// Each configuration runs `rounds` times, interleaved, and the fastest round counts,
// so that other work on the machine disturbs the comparison as little as possible.
//
// Usage: encode_bench [frames] [rounds]   (default 300 and 3; raw frames go to bench/out/)
#include "hub/hub.h"
#include "lib/run.h"
#include "platform/system.h"
#include "support/build_file.h"
#include "support/synthetic_frames.h"
#include "support/sync.h"
#include "video/encode_thread.h"
#include "video/stripes.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t width = 1920, height = 1080, framerate = 60;
constexpr int unique_frames = 30;  // cycled, to keep memory and the raw file small

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

struct Figures {
    std::string name;
    double wall_ms_per_frame = 0;  // throughput: whole run / frames
    double cpu_ms_per_frame = 0;
    double latency_ms = 0;  // encode thread's own time per frame (job in to messages out); 0 if unknown
    double bytes_per_frame = 0;
    double psnr_y = 0;  // of the decoded stream against the source, 0 if unknown
};

std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

std::string run_command(const std::string& cmd, int* status) {
    std::string output;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        *status = -1;
        return output;
    }
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) output += buf;
    *status = pclose(p);
    return output;
}

std::string raw_input(const std::filesystem::path& raw) {
    return "-stream_loop -1 -f rawvideo -pix_fmt yuv420p -video_size " + std::to_string(width) + "x" +
           std::to_string(height) + " -framerate " + std::to_string(framerate) + " -i " + shell_quote(raw.string());
}

// Luma PSNR of an H.264 stream of rows [top, top + rows) against the raw source, by
// ffmpeg's psnr filter; 0 when it cannot be measured.
double stream_psnr(const std::filesystem::path& stream, const std::filesystem::path& raw, int frames, std::uint32_t top,
                   std::uint32_t rows) {
    std::string cmd =
        "ffmpeg -nostdin -hide_banner -framerate " + std::to_string(framerate) + " -i " + shell_quote(stream.string()) +
        " " + raw_input(raw) + " -lavfi '[1:v]crop=" + std::to_string(width) + ":" + std::to_string(rows) +
        ":0:" + std::to_string(top) + "[ref];[0:v][ref]psnr' -frames:v " + std::to_string(frames) + " -f null - 2>&1";
    int status = 0;
    std::string out = run_command(cmd, &status);
    std::smatch m;
    if (status == 0 && std::regex_search(out, m, std::regex(R"(PSNR y:([0-9.]+))"))) return std::stod(m[1]);
    return 0;
}

Figures run_pylk(const std::vector<pylk::I420Frame>& source, int frames, std::uint32_t stripes,
                 const std::filesystem::path* raw = nullptr) {
    pylk::VideoConfig config = pylk::video_config(pylk::Options{}, pylk::platform::processor_count());
    config.stripes = stripes;
    auto hub = pylk::new_hub().value();
    hub->target_kbps = config.max_kbps;  // where slow start settles on a good link
    auto layout = pylk::stripe_layout(height, config.stripes);
    auto encoders = pylk::open_stripe_encoders(config, width, layout);
    if (!encoders) {
        std::fprintf(stderr, "cannot open encoders: %s\n", encoders.error().c_str());
        std::exit(1);
    }
    auto link = pylk::start_encode_thread(std::move(encoders.value()), hub, {config.crf, config.paintover_crf});
    if (!link) std::exit(1);
    boost::asio::io_context io;
    auto [tx, rx] = pylk::make_out_queue(io.get_executor());
    auto viewer = hub->subscribe(std::move(tx));
    viewer->video = true;

    // Two frames circulate, as between the frame loop and the encode thread. Filling
    // one (a copy standing in for the conversion) overlaps the encoding of the other.
    std::vector<std::optional<pylk::I420Frame>> pool{pylk::blank_frame(width, height),
                                                     pylk::blank_frame(width, height)};
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    int returned = 0;
    for (int i = 0; i < frames; ++i) {
        std::uint64_t slot = i % 2;
        while (!pool[slot]) {
            auto back = link->buffers.recv();
            ++returned;
            pool[back->slot] = std::move(back->frame);
        }
        pylk::I420Frame frame = std::move(*pool[slot]);
        pool[slot].reset();
        const auto& src = source[i % source.size()];
        std::memcpy(frame.y.data(), src.y.data(), src.y.size());
        std::memcpy(frame.u.data(), src.u.data(), src.u.size());
        std::memcpy(frame.v.data(), src.v.data(), src.v.size());
        pylk::FrameJob job;
        job.captured_at = Clock::now();
        job.frame = std::move(frame);
        job.slot = slot;
        job.band = pylk::Band{0, height};  // the whole picture changed; no damage map
        job.keyframe = i == 0;
        link->jobs.send(std::move(job));
    }
    while (returned < frames) {
        link->buffers.recv();
        ++returned;
    }
    // The last frame's messages are queued right after its frame came back.
    { auto done = std::move(link->jobs); }
    link->thread.join();
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double cpu = (cpu_seconds(RUSAGE_SELF) - cpu0) * 1000;

    Figures f;
    f.name = "pylk, " + std::to_string(layout.size()) + " stripe" + (layout.size() > 1 ? "s" : "") + " (" +
             std::to_string(
                 config.adaptive_threads ? 1 : std::max<std::uint32_t>(1, config.encoder_threads / layout.size())) +
             " x264 thread" + (config.encoder_threads / layout.size() > 1 ? "s" : "") + " each)";
    f.wall_ms_per_frame = wall / frames;
    f.cpu_ms_per_frame = cpu / frames;
    f.latency_ms = hub->counters.encode_us_total.load() / 1000.0 / hub->counters.encoded.load();
    f.bytes_per_frame = static_cast<double>(hub->counters.bytes.load()) / hub->counters.encoded.load();

    if (raw) {
        // Each stripe is a stream of its own: write them out and measure them against
        // their rows of the source; the picture's PSNR from the row-weighted MSE.
        std::vector<std::ofstream> files;
        for (std::size_t i = 0; i < layout.size(); ++i)
            files.emplace_back(raw->parent_path() / ("pylk-stripe-" + std::to_string(i) + ".h264"), std::ios::binary);
        for (std::size_t n = rx.size(); n > 0; --n) {
            auto m = test_support::run_sync(rx.next());
            if (!m || !m->binary || m->binary->size() < 16) continue;
            const auto& bytes = *m->binary;
            files.at(bytes[10]).write(reinterpret_cast<const char*>(bytes.data() + 16),
                                      static_cast<std::streamsize>(bytes.size() - 16));
        }
        files.clear();
        double mse = 0;
        bool known = true;
        for (std::size_t i = 0; i < layout.size(); ++i) {
            auto path = raw->parent_path() / ("pylk-stripe-" + std::to_string(i) + ".h264");
            double p = stream_psnr(path, *raw, frames, layout[i].top, layout[i].height);
            std::filesystem::remove(path);
            known = known && p > 0;
            mse += std::pow(10.0, -p / 10) * layout[i].height / height;
        }
        if (known) f.psnr_y = -10 * std::log10(mse);
    }
    return f;
}

std::optional<Figures> run_ffmpeg(const std::filesystem::path& raw, int frames, float crf, const char* threads,
                                  bool measure_quality) {
    const auto out = raw.parent_path() / "ffmpeg.h264";
    std::string cmd = "ffmpeg -nostdin -hide_banner -benchmark -y " + raw_input(raw) + " -frames:v " +
                      std::to_string(frames) + " -c:v libx264 -preset ultrafast -tune zerolatency -crf " +
                      std::to_string(crf) + (threads ? std::string(" -threads ") + threads : std::string()) +
                      " -f h264 " + shell_quote(out.string()) + " 2>&1";
    const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    int status = 0;
    std::string output = run_command(cmd, &status);
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double cpu = (cpu_seconds(RUSAGE_CHILDREN) - cpu0) * 1000;
    if (status != 0) {
        std::fprintf(stderr, "ffmpeg failed:\n%s\n", output.c_str());
        return std::nullopt;
    }
    Figures f;
    f.name = std::string("ffmpeg libx264 ultrafast zerolatency") +
             (threads ? std::string(", -threads ") + threads : ", default threads");
    // ffmpeg's own real time excludes loading the program; fall back to ours.
    std::smatch m;
    f.wall_ms_per_frame = wall / frames;
    if (std::regex_search(output, m, std::regex(R"(rtime=([0-9.]+)s)")))
        f.wall_ms_per_frame = std::stod(m[1]) * 1000 / frames;
    f.cpu_ms_per_frame = cpu / frames;
    f.bytes_per_frame = static_cast<double>(std::filesystem::file_size(out)) / frames;
    if (measure_quality) f.psnr_y = stream_psnr(out, raw, frames, 0, height);
    std::filesystem::remove(out);
    return f;
}

void print(const Figures& f) {
    std::printf("  %-58s %7.2f ms/frame  cpu %7.2f ms/frame", f.name.c_str(), f.wall_ms_per_frame, f.cpu_ms_per_frame);
    if (f.latency_ms > 0) std::printf("  latency %6.2f ms", f.latency_ms);
    std::printf("  %8.0f bytes/frame", f.bytes_per_frame);
    if (f.psnr_y > 0) std::printf("  PSNR Y %.2f dB", f.psnr_y);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 300;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::filesystem::path dir = std::filesystem::path(PYLK_BENCH_OUT);
    std::filesystem::create_directories(dir);
    const auto raw = dir / "desktop-1080p.yuv";

    std::vector<pylk::I420Frame> source;
    for (int t = 0; t < unique_frames; ++t)
        source.push_back(test_support::synthetic_frame(test_support::Pattern::desktop, width, height, t));
    {
        std::ofstream out(raw.string() + ".part", std::ios::binary);
        for (const auto& f : source) {
            out.write(reinterpret_cast<const char*>(f.y.data()), static_cast<std::streamsize>(f.y.size()));
            out.write(reinterpret_cast<const char*>(f.u.data()), static_cast<std::streamsize>(f.u.size()));
            out.write(reinterpret_cast<const char*>(f.v.data()), static_cast<std::streamsize>(f.v.size()));
        }
        out.flush();
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", raw.c_str());
            return 1;
        }
    }
    std::filesystem::rename(raw.string() + ".part", raw);

    pylk::VideoConfig defaults = pylk::video_config(pylk::Options{}, pylk::platform::processor_count());
    std::printf(
        "encode cost per %ux%u frame, %d frames of synthetic desktop content (text, gradient, moving box),\n"
        "every frame changed in full; preset %s, crf %.0f, %u processors, encoder threads %u\n",
        width, height, frames, defaults.preset.c_str(), defaults.crf, pylk::platform::processor_count(),
        defaults.encoder_threads);

    auto keep_fastest = [](Figures& best, const Figures& f) {
        best.wall_ms_per_frame = std::min(best.wall_ms_per_frame, f.wall_ms_per_frame);
        best.cpu_ms_per_frame = std::min(best.cpu_ms_per_frame, f.cpu_ms_per_frame);
        if (f.latency_ms > 0) best.latency_ms = std::min(best.latency_ms, f.latency_ms);
    };
    run_pylk(source, 20, 1);  // warm-up
    // The first round also measures quality.
    auto one = run_pylk(source, frames, 1, &raw);
    auto four = run_pylk(source, frames, 4, &raw);
    auto peer = run_ffmpeg(raw, frames, defaults.crf, nullptr, true);
    auto peer_one = run_ffmpeg(raw, frames, defaults.crf, "1", true);
    for (int r = 1; r < rounds; ++r) {
        keep_fastest(one, run_pylk(source, frames, 1));
        keep_fastest(four, run_pylk(source, frames, 4));
        if (peer)
            if (auto f = run_ffmpeg(raw, frames, defaults.crf, nullptr, false)) keep_fastest(*peer, *f);
        if (peer_one)
            if (auto f = run_ffmpeg(raw, frames, defaults.crf, "1", false)) keep_fastest(*peer_one, *f);
    }
    std::printf("fastest of %d rounds:\n", rounds);
    print(one);
    print(four);
    if (!peer) {
        std::printf("  ffmpeg: not available; no ratio\n");
        return 1;
    }
    print(*peer);
    if (peer_one) print(*peer_one);
    std::printf("ratio pylk / ffmpeg per frame (target <= 1.0):\n");
    std::printf("  1 stripe : %.2f   (cpu %.2f)\n", one.wall_ms_per_frame / peer->wall_ms_per_frame,
                one.cpu_ms_per_frame / peer->cpu_ms_per_frame);
    std::printf("  4 stripes: %.2f   (cpu %.2f)\n", four.wall_ms_per_frame / peer->wall_ms_per_frame,
                four.cpu_ms_per_frame / peer->cpu_ms_per_frame);
    std::filesystem::remove(raw);
    return 0;
}
