// Starting and stopping pylk as the support client's supervised child, next to the plainest
// way to do the same: fork/execve of the same pylk with the same arguments and password,
// polled on /healthz every 5 ms, stopped with SIGTERM and waitpid. Both on one private
// 1920x1080 Xvfb, alternating round by round so that machine load hits both alike.
//
//   build/release/bench/local_server_bench [rounds, default 15]
#include "bare_pylk.h"
#include "support/build_file.h"

#include <cstdio>
#include <cstdlib>

using namespace nimbra::pylk_proc;
using namespace bench;
namespace asio = boost::asio;

int main(int argc, char** argv) {
    int rounds = rounds_from(argc, argv, 15);
    Stage stage;
    asio::io_context& context = stage.context();

    LocalServerOptions options;
    options.pylk_bin = PYLK_BINARY;
    options.audio_enabled = false;  // no sound server is started for the benchmark

    std::vector<double> ours_start, ours_stop, bare_start_ms, bare_stop_ms;
    for (int round = 0; round < rounds; ++round) {
        auto start = Steady::now();
        auto server = run_on(context, start_local_server(options));
        if (!server) {
            std::fprintf(stderr, "start_local_server failed: %s\n", server.error().c_str());
            return 1;
        }
        ours_start.push_back(ms_since(start));
        start = Steady::now();
        asio::co_spawn(context, stop_local_server(*server), asio::use_future).get();
        ours_stop.push_back(ms_since(start));

        start = Steady::now();
        Bare bare = bare_start(PYLK_BINARY, options);
        bare_start_ms.push_back(ms_since(start));
        start = Steady::now();
        bare_stop(bare);
        bare_stop_ms.push_back(ms_since(start));
    }

    double s_ours = median(ours_start), s_bare = median(bare_start_ms);
    double t_ours = median(ours_stop), t_bare = median(bare_stop_ms);
    std::printf("pylk start and stop, %d rounds on a 1920x1080 Xvfb (medians)\n", rounds);
    std::printf(
        "  start_local_server   %8.1f ms   bare fork/execve + 5 ms polls %8.1f ms   ratio %.2fx (target <= 1.2x)\n",
        s_ours, s_bare, s_bare > 0 ? s_ours / s_bare : 0.0);
    std::printf("  stop_local_server    %8.1f ms   bare SIGTERM + waitpid        %8.1f ms   ratio %.2fx\n", t_ours,
                t_bare, t_bare > 0 ? t_ours / t_bare : 0.0);
    return 0;
}
