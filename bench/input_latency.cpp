// Input injection latency on a private Xvfb: from an InputEvent handed to the input
// thread to the MotionNotify that a client window reads, against the same moves sent
// with bare XTest calls from a client of its own (the floor X11 allows). Also the
// cost of a burst of 1000 queued moves, which the thread merges.
//
// Usage: input_latency_bench [moves]   (default 2000)
#include "common/channel.h"
#include "input/injection.h"
#include "input/input_thread.h"
#include "linux/x_input.h"
#include "linux/x_test_client.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

using namespace pylk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int width = 1024, height = 768;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
    double p50, p99, mean;
};

Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], sum / static_cast<double>(v.size())};
}

// When the client read the MotionNotify at (x, y) that came after `since`.
Clock::time_point arrival(x11::testing::TestClient& client, int x, int y, std::size_t& seen_before) {
    Clock::time_point at{};
    client.wait_until([&](const std::vector<x11::testing::SeenEvent>& events) {
        for (std::size_t i = seen_before; i < events.size(); ++i) {
            if (events[i].type == MotionNotify && events[i].x == x && events[i].y == y) {
                at = events[i].at;
                seen_before = events.size();
                return true;
            }
        }
        return false;
    });
    return at;
}

std::vector<double> measure(int moves, x11::testing::TestClient& client, const std::function<void(int, int)>& move) {
    std::vector<double> latencies;
    std::size_t seen = client.events().size();
    for (int i = 0; i < moves; ++i) {
        const int x = 100 + i % 2, y = 100 + (i / 2) % 500;
        const auto sent = Clock::now();
        move(x, y);
        latencies.push_back(micros(arrival(client, x, y, seen) - sent));
    }
    return latencies;
}

struct Burst {
    double total_us;
    std::size_t motions;
};

Burst burst(x11::testing::TestClient& client, const std::function<void(int, int)>& move) {
    client.clear();
    std::size_t seen = 0;
    const auto start = Clock::now();
    for (int i = 0; i < 1000; ++i) move(200 + i % 700, 300 + i % 400);
    move(950, 700);
    const auto last = arrival(client, 950, 700, seen);
    std::size_t motions = 0;
    for (const auto& e : client.events()) motions += e.type == MotionNotify;
    return {micros(last - start), motions};
}

}  // namespace

int main(int argc, char** argv) {
    const int moves = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    test_support::Xvfb xvfb(width, height);
    x11::testing::TestClient client(xvfb.display());

    // The input thread as pylk runs it.
    x11::XInputPlatform platform(xvfb.display());
    StreamOrigin origin;
    origin.publish({0, 0, width, height});
    input::InputInjection injection(platform, platform, origin, input::InputState{});
    auto [tx, rx] = common::make_channel<InputEvent>();
    std::thread thread([&, rx = std::move(rx)]() mutable { input::run_input_thread(rx, injection); });
    auto via_thread = [&](int x, int y) { tx.send(input::Move{x, y}); };

    // Bare XTest from a connection of its own.
    Display* bare = XOpenDisplay(xvfb.display().c_str());
    auto via_xtest = [&](int x, int y) {
        XTestFakeMotionEvent(bare, DefaultScreen(bare), x, y, CurrentTime);
        XFlush(bare);
    };

    measure(100, client, via_thread);  // warm up both paths
    measure(100, client, via_xtest);
    const Figures ours = figures(measure(moves, client, via_thread));
    const Figures floor = figures(measure(moves, client, via_xtest));
    const Burst ours_burst = burst(client, via_thread);
    const Burst floor_burst = burst(client, via_xtest);

    std::printf("move to MotionNotify, %d moves, microseconds:\n", moves);
    std::printf("  input thread   p50 %7.1f  p99 %7.1f  mean %7.1f\n", ours.p50, ours.p99, ours.mean);
    std::printf("  bare XTest     p50 %7.1f  p99 %7.1f  mean %7.1f\n", floor.p50, floor.p99, floor.mean);
    std::printf("  ratio          p50 %7.2f  p99 %7.2f\n", ours.p50 / floor.p50, ours.p99 / floor.p99);
    std::printf("burst of 1001 queued moves, until the last one arrives:\n");
    std::printf("  input thread   %8.0f us, %4zu motions injected\n", ours_burst.total_us, ours_burst.motions);
    std::printf("  bare XTest     %8.0f us, %4zu motions injected\n", floor_burst.total_us, floor_burst.motions);
    std::printf("  ratio          %8.2f\n", ours_burst.total_us / floor_burst.total_us);

    { auto gone = std::move(tx); }
    thread.join();
    XCloseDisplay(bare);
    return 0;
}
