// systemd starts the unit's main process with NOTIFY_SOCKET and INVOCATION_ID. The main
// thread waits on a signalfd (SIGTERM: stop, SIGUSR1: the user control) and on logind's
// seat monitor (session change); the status goes out through sd_notify.
#include "platform/service_dispatcher.h"

#include "common/log.h"
#include "platform/host.h"

#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace nimbra::platform {
namespace {

std::atomic<bool> dispatcher_running{false};

bool set_and_not_empty(const char* name) {
    auto value = env_var(name);
    return value && !value->empty();
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

int run_control_dispatcher(const std::function<void()>& service_main, const std::function<void(std::uint32_t)>& handler,
                           std::uint32_t user_control) {
    if (!set_and_not_empty("NOTIFY_SOCKET") || !set_and_not_empty("INVOCATION_ID"))
        return not_started_by_service_manager;

    // Blocked before any thread starts, so that only the signalfd sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return EINVAL;
    Fd signal_fd{::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK)};
    if (signal_fd.fd < 0) return errno;
    Fd done_fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (done_fd.fd < 0) return errno;

    // Without logind's records there are no session changes to hear of; the service still
    // follows the console session on every pass.
    sd_login_monitor* monitor = nullptr;
    if (const int r = sd_login_monitor_new("seat", &monitor); r < 0) {
        common::log::get("nimbra_support")->warn("cannot watch the console session err={}", std::strerror(-r));
        monitor = nullptr;
    }

    dispatcher_running = true;
    std::thread main_thread([&] {
        service_main();
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(done_fd.fd, &one, sizeof one);
    });

    for (;;) {
        pollfd fds[3] = {{done_fd.fd, POLLIN, 0}, {signal_fd.fd, POLLIN, 0}, {-1, 0, 0}};
        if (monitor)
            fds[2] = {sd_login_monitor_get_fd(monitor), static_cast<short>(sd_login_monitor_get_events(monitor)), 0};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            while (::read(signal_fd.fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGTERM) handler(control_stop);
                if (info.ssi_signo == SIGUSR1) handler(user_control);
            }
        }
        if (monitor && fds[2].revents) {
            sd_login_monitor_flush(monitor);
            handler(control_session_change);
        }
    }
    main_thread.join();
    dispatcher_running = false;
    if (monitor) sd_login_monitor_unref(monitor);
    return 0;
}

bool control_dispatcher_running() { return dispatcher_running; }

void report_service_status(std::uint32_t state, std::uint32_t wait_hint_ms) {
    std::string message;
    if (state == state_running) message = "READY=1";
    if (state == state_stop_pending) message = "STOPPING=1";
    if (wait_hint_ms > 0) {
        if (!message.empty()) message += '\n';
        message += "EXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{wait_hint_ms} * 1000);
    }
    if (!message.empty()) sd_notify(0, message.c_str());
}

}  // namespace nimbra::platform
