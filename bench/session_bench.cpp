// A support session's start, crash recovery, read-only switch and stop, on one private
// 1920x1080 Xvfb, next to a bare fork/execve of the same pylk with the same arguments
// polled on /healthz every 5 ms (the same measure as local_server_bench), alternating
// round by round so that machine load hits both alike. No relay: the session runs its
// pylk only, as this build does.
//
//   build/release/bench/session_bench [rounds, default 10]
#include "bare_pylk.h"
#include "controller/session.h"
#include "support/build_file.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

namespace asio = boost::asio;
using namespace nimbra;
using namespace nimbra::controller;
using namespace bench;

// The bare start of what a session starts (quality sharp), and its stop.
double bare_start_and_stop(const std::string& pylk) {
    pylk_proc::LocalServerOptions options;
    options.quality = QualityPreset::sharp;
    auto start = Steady::now();
    Bare bare = bare_start(pylk, options);
    double took = ms_since(start);
    bare_stop(bare);
    return took;
}

struct Server {
    long pid = 0;
    std::uint16_t port = 0;
};

Server current_server(asio::io_context& context, const SessionController& controller) {
    return run_on(context, [](SessionController c) -> asio::awaitable<Server> {
        auto guard = co_await c.session->lock();
        if (!guard->has_value() || !(*guard)->server.pid) co_return Server{};
        co_return Server{static_cast<long>(*(*guard)->server.pid), (*guard)->server.port};
    }(controller));
}

// Our pylk children, by pid: children belong to the thread that forked them.
std::set<long> pylk_children() {
    std::set<long> pids;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "children");
        long pid;
        while (in >> pid) {
            std::string name;
            std::ifstream(std::filesystem::path("/proc") / std::to_string(pid) / "comm") >> name;
            if (name == "pylk") pids.insert(pid);  // not the X server, also our child
        }
    }
    return pids;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = rounds_from(argc, argv, 10);
    Stage stage;
    asio::io_context& context = stage.context();

    SessionController controller = new_controller("ws://127.0.0.1:9", false);
    SessionStartOptions options;
    options.relay_url = "ws://127.0.0.1:9";
    options.pylk_bin = PYLK_BINARY;
    options.audio_enabled = false;  // no sound server is started for the benchmark

    std::vector<double> start_ms, bare_ms, recover_ms, switch_ms, overlap_ms, stop_ms;
    for (int round = 0; round < rounds; ++round) {
        auto start = Steady::now();
        auto started = run_on(context, start_session(controller, options));
        if (!started) {
            std::fprintf(stderr, "start_session failed: %s\n", started.error().c_str());
            return 1;
        }
        start_ms.push_back(ms_since(start));

        // Crash to healthy: kill -9 until a new pylk answers, less the recovery's 3 s wait.
        Server before = current_server(context, controller);
        start = Steady::now();
        ::kill(static_cast<pid_t>(before.pid), SIGKILL);
        for (;;) {
            Server now = current_server(context, controller);
            if (now.pid != 0 && now.pid != before.pid && healthz_ok(now.port)) break;
            if (ms_since(start) > 60000) {
                std::fprintf(stderr, "no recovery within 60 s\n");
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        recover_ms.push_back(ms_since(start) - 3000);

        // A read-only switch, and how long two pylk run at once meanwhile.
        std::atomic<bool> sampling{true};
        double overlap = 0;
        std::thread sampler([&] {
            std::optional<Steady::time_point> two_since;
            while (sampling) {
                bool two = pylk_children().size() >= 2;
                if (two && !two_since) two_since = Steady::now();
                if (!two && two_since) {
                    overlap += ms_since(*two_since);
                    two_since.reset();
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            if (two_since) overlap += ms_since(*two_since);
        });
        start = Steady::now();
        auto switched = run_on(context, set_read_only(controller, round % 2 == 0));
        switch_ms.push_back(ms_since(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the old child's end be seen
        sampling = false;
        sampler.join();
        if (!switched) {
            std::fprintf(stderr, "set_read_only failed: %s\n", switched.error().c_str());
            return 1;
        }
        overlap_ms.push_back(overlap);

        start = Steady::now();
        run_on(context, stop_session(controller, StopReason::final_stop));
        stop_ms.push_back(ms_since(start));
        options.read_only = false;

        bare_ms.push_back(bare_start_and_stop(PYLK_BINARY));
    }

    double bare = median(bare_ms);
    std::printf("support session on a 1920x1080 Xvfb, %d rounds (medians)\n", rounds);
    std::printf(
        "  start_session             %8.1f ms   bare fork/execve + 5 ms polls %8.1f ms   ratio %.2fx (target <= "
        "1.25x)\n",
        median(start_ms), bare, bare > 0 ? median(start_ms) / bare : 0.0);
    std::printf("  crash to healthy, less 3 s %7.1f ms   against the bare start         ratio %.2fx (target <= 1.3x)\n",
                median(recover_ms), bare > 0 ? median(recover_ms) / bare : 0.0);
    std::printf("  set_read_only switch      %8.1f ms   two pylk at once %8.1f ms\n", median(switch_ms),
                median(overlap_ms));
    std::printf("  stop_session, idle        %8.1f ms   (target <= 500 ms)\n", median(stop_ms));
    return 0;
}
