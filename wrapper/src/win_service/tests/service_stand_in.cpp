// The program the sandbox tests install and relaunch in place of Nimbra-Support:
//   --service                      tells the manager it is ready and runs until SIGTERM
//   --restart-service              restarts the service, as after swapping the executable
//   --relaunch PKEXEC EXE OPTION [ARG...]
//   --restart-as-admin PKEXEC EXE RELAY DEVICE-ID read-only|control
//                                  run the elevated relaunch with that pkexec and executable
//                                  and print "ok" or the error
//   --operation install|uninstall|start|stop
//                                  run that service operation and print "ok" or the error
//   anything else                  (what an elevated relaunch starts) writes its pid, user,
//                                  folder, DISPLAY and arguments to /run/nimbra-sandbox/elevated
//                                  and waits to be killed
#include "win_service/elevated_relaunch.h"
#include "win_service/service_control.h"

#include <systemd/sd-daemon.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>

namespace {

int print(const common::Result<void>& result) {
    std::cout << (result ? "ok" : result.error()) << std::endl;
    return result ? 0 : 1;
}

nimbra::win_service::ElevationSystem elevation(const char* pkexec, const char* exe) {
    auto system = nimbra::win_service::real_elevation();
    system.pkexec = pkexec;
    system.own_executable = [exe] { return std::optional<std::filesystem::path>(exe); };
    return system;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace nimbra::win_service;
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
        auto restarted = restart_service();
        if (!restarted) std::fprintf(stderr, "%s\n", restarted.error().c_str());
        return restarted ? 0 : 1;
    }
    if (mode == "--operation" && argc == 3) {
        const std::string_view operation = argv[2];
        if (operation == "install") return print(install_service({}));
        if (operation == "uninstall") return print(uninstall_service());
        if (operation == "start") return print(start_service());
        if (operation == "stop") return print(stop_service());
        return 2;
    }
    if (mode == "--relaunch" && argc >= 5) {
        return print(
            relaunch_elevated(argv[4], std::vector<std::string>(argv + 5, argv + argc), elevation(argv[2], argv[3])));
    }
    if (mode == "--restart-as-admin" && argc == 7) {
        return print(
            restart_as_admin(argv[4], std::string_view(argv[6]) == "read-only", argv[5], elevation(argv[2], argv[3])));
    }
    {
        std::ofstream out("/run/nimbra-sandbox/elevated.tmp", std::ios::binary);
        const char* display = std::getenv("DISPLAY");
        out << ::getpid() << '\n'
            << ::geteuid() << '\n'
            << std::filesystem::current_path().string() << '\n'
            << (display ? display : "") << '\n';
        for (int i = 0; i < argc; ++i) out << argv[i] << '\0';
    }
    std::filesystem::rename("/run/nimbra-sandbox/elevated.tmp", "/run/nimbra-sandbox/elevated");
    ::sleep(600);
    return 0;
}
