// Installed as the service's executable in the sandbox tests: with --service it tells the
// manager it is ready and runs until SIGTERM; with --restart-service it restarts the
// service as the real program does after swapping its executable.
#include "win_service/service_control.h"

#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "--service") {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        sd_notify(0, "READY=1");
        int signal = 0;
        sigwait(&set, &signal);
        return 0;
    }
    if (mode == "--restart-service") {
        auto restarted = nimbra::win_service::restart_service();
        if (!restarted) std::fprintf(stderr, "%s\n", restarted.error().c_str());
        return restarted ? 0 : 1;
    }
    return 2;
}
