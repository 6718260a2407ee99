#include "support/xvfb.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

Xvfb::Xvfb(int width, int height, std::vector<std::string> extra_args, WhenEmpty when_empty) {
    // Xvfb picks a free display number itself and writes it to the -displayfd pipe.
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> args = {"-displayfd",
                                     std::to_string(fds[1]),
                                     "-screen",
                                     "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x24",
                                     "+extension",
                                     "DAMAGE",
                                     "-nolisten",
                                     "tcp"};
    if (when_empty == WhenEmpty::keep_running) args.push_back("-noreset");
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    process_ = std::make_unique<Process>(Process::Spec{"/usr/bin/Xvfb", args, {}});
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 20000) > 0) {
        char c;
        ssize_t n = ::read(fds[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start: " + process_->stderr_text());
    display_ = ":" + number;
}

Xvfb::~Xvfb() {
    process_->signal(SIGTERM);
    process_->wait_exit(std::chrono::seconds(5));
}

int Xvfb::run(const std::string& shell_command) const {
    std::string command = "DISPLAY=" + display_ + " " + shell_command;
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace test_support
