// A viewer that switches video on and then never reads (a stuck tab, or a client that
// means harm) beside one that reads and acknowledges: the reader keeps streaming, the
// silent one is closed, and pylk's memory stays bounded.
#include <gtest/gtest.h>

#include "support/build_file.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/ws_client.h"
#include "support/xvfb.h"
// Last: Xlib's macros (None, Status, ...) clash with the names of other headers.
#include "linux/x11_test_support.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using pylk::testing::Painter;
using Clock = std::chrono::steady_clock;

namespace {

const std::string silent_password = "silent-secret";

// Resident memory of a process in KiB, 0 when unknown.
std::uint64_t rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

// Reads frames and acknowledges each whole one, as the page does.
class Reader {
public:
    explicit Reader(unsigned short port) : ws_(port, "/ws", {{"Authorization", "Bearer " + silent_password}}) {
        EXPECT_TRUE(ws_.send_text("v,1"));
    }
    // Reads for about `span` (pings come twice a second); the whole frames acknowledged.
    int frames_during(Clock::duration span) {
        int frames = 0;
        for (const auto end = Clock::now() + span; Clock::now() < end;) frames += read_one();
        return frames;
    }
    // Reads one message: 1 if it completed a frame. A read that times out gives up on
    // the connection, so the wait is long: pings come every 500 ms.
    int read_one() {
        auto m = ws_.read(30s);
        EXPECT_TRUE(m) << "the reader's connection ended";
        if (!m || !m->binary || m->data.size() < 16 || m->data[0] != 1) return 0;
        auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(m->data[i]); };
        const std::uint32_t frame = (std::uint32_t(b(2)) << 24) | (b(3) << 16) | (b(4) << 8) | b(5);
        if (frame != frame_) parts_ = 0;
        frame_ = frame;
        if (++parts_ < b(12)) return 0;
        EXPECT_TRUE(ws_.send_text("a," + std::to_string(frame)));
        return 1;
    }

private:
    test_support::WsClient ws_;
    std::uint32_t frame_ = 0;
    int parts_ = 0;
};

TEST(SilentViewer, IsClosedWhileTheReaderStreamsOnAndMemoryStaysBounded) {
    test_support::Xvfb x(640, 480);
    // A small allocator quarantine under the sanitizers, so that resident memory
    // follows what pylk holds rather than what it freed lately.
    test_support::Process pylk({PYLK_BINARY,
                                {"--port=0"},
                                {{"DISPLAY", x.display()},
                                 {"PYLK_LOG_STYLE", "never"},
                                 {"PYLK_PASSWORD", silent_password},
                                 {"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:quarantine_size_mb=16"}}});
    const unsigned short port = test_support::listening_port(pylk);
    ASSERT_TRUE(test_support::wait_healthy(port, 60000)) << pylk.stderr_text();

    // Motion all the time: a noisy picture that changes every few milliseconds.
    std::atomic<bool> stop{false};
    std::thread motion([&, display = x.display()] {
        Painter screen(display);
        for (std::uint32_t seed = 1; !stop; ++seed) {
            screen.pattern(0, 0, 320, 240, seed);
            std::this_thread::sleep_for(5ms);
        }
    });
    struct StopMotion {
        std::atomic<bool>& stop;
        std::thread& motion;
        ~StopMotion() {
            stop = true;
            motion.join();
        }
    } stop_motion{stop, motion};

    Reader reader(port);  // client 1
    ASSERT_TRUE(pylk.wait_for_stderr("client 1 connected", 60s)) << pylk.stderr_text();
    int warmup = 0;
    for (const auto deadline = Clock::now() + 60s; warmup < 30 && Clock::now() < deadline;) warmup += reader.read_one();
    ASSERT_GE(warmup, 30) << pylk.stderr_text();
    const auto alone_span = 5s;
    const double alone_fps = reader.frames_during(alone_span) / 5.0;
    ASSERT_GT(alone_fps, 0) << pylk.stderr_text();
    const std::uint64_t rss_before = rss_kib(pylk.pid());

    // Client 2 asks for video and never reads a byte.
    test_support::WsClient silent(port, "/ws", {{"Authorization", "Bearer " + silent_password}});
    ASSERT_TRUE(silent.send_text("v,1"));
    ASSERT_TRUE(pylk.wait_for_stderr("client 2 connected", 60s)) << pylk.stderr_text();

    const auto began = Clock::now();
    int frames = 0;
    std::uint64_t rss_peak = rss_before;
    bool ended = false;
    for (const auto deadline = began + 240s; !ended && Clock::now() < deadline;) {
        frames += reader.frames_during(250ms);
        rss_peak = std::max(rss_peak, rss_kib(pylk.pid()));
        ended = pylk.stderr_text().find("client 2 disconnected") != std::string::npos;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const std::string log = pylk.stderr_text();
    ASSERT_TRUE(ended) << log;
    EXPECT_NE(log.find("client 2 is not acknowledging"), std::string::npos) << log;
    EXPECT_TRUE(log.find("client 2 hopelessly behind") != std::string::npos ||
                log.find("client 2 is not keeping up") != std::string::npos)
        << log;
    // The reader was held back for the silent one's first 4 s at most, not all along.
    EXPECT_GE(frames / seconds, 0.2 * alone_fps)
        << frames << " frames in " << seconds << " s; alone " << alone_fps << " per second";
    EXPECT_EQ(log.find("client 1 disconnected"), std::string::npos) << log;
    // At most one queue's bound (64 MiB) and what goes with it.
    EXPECT_LT(rss_peak - rss_before, 160u * 1024) << "RSS from " << rss_before << " KiB to " << rss_peak << " KiB";

    std::printf("reader: %.1f frames/s alone, %.1f beside the silent viewer for %.1f s; RSS %+.1f MiB at most\n",
                alone_fps, frames / seconds, seconds, (double(rss_peak) - double(rss_before)) / 1024);

    // And the reader goes on.
    int after = 0;
    for (const auto deadline = Clock::now() + 60s; after < 10 && Clock::now() < deadline;) after += reader.read_one();
    EXPECT_GE(after, 10) << pylk.stderr_text();
}

}  // namespace
