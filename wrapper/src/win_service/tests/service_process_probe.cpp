// The program the service-process sandbox tests install as the service's executable:
//   --service          the real service process (dispatcher, console worker, Ctrl+Alt+Del),
//                      whose worker is this program again with "--service-worker"
//   --service-worker   a stand-in worker: writes its pid, DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR
//                      and XDG_SESSION_ID to /run/nimbra-sandbox/workers/<pid>; on SIGUSR2 it
//                      asks for Ctrl+Alt+Del and writes "ok" or the error to
//                      /run/nimbra-sandbox/workers/<pid>.sas; ends on SIGTERM
#include "win_service/secure_attention.h"
#include "win_service/service_process.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const fs::path workers = "/run/nimbra-sandbox/workers";

void write_atomically(const fs::path& path, const std::string& text) {
    const auto tmp = fs::path(path.string() + ".tmp");
    std::ofstream(tmp, std::ios::binary) << text;
    fs::rename(tmp, path);
}

int stand_in_worker() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR2);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    std::string record = std::to_string(::getpid()) + '\n';
    for (const char* name : {"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_SESSION_ID"}) {
        const char* value = std::getenv(name);
        record += std::string(name) + '=' + (value ? value : "(unset)") + '\n';
    }
    fs::create_directories(workers);
    const auto file = workers / std::to_string(::getpid());
    write_atomically(file, record);
    for (;;) {
        int signal = 0;
        sigwait(&set, &signal);
        if (signal == SIGTERM) return 0;
        auto requested = nimbra::win_service::request_sas();
        write_atomically(file.string() + ".sas", requested ? std::string("ok") : requested.error());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "--service") {
        auto ran = nimbra::win_service::run_service_dispatcher();
        if (!ran) std::printf("%s\n", ran.error().c_str());
        return ran ? 0 : 1;
    }
    if (mode == "--service-worker") return stand_in_worker();
    return 2;
}
