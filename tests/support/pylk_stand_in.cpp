// A scripted stand-in for pylk, started with pylk's own arguments plus these:
//   --status=N            what /healthz answers (default 200)
//   --ready-after-ms=N    503 before this time has passed since the start
//   --line=TEXT           an error-output line, written at the start (repeatable)
//   --lines=N             the error-output lines "line 1" to "line N"
//   --invalid-utf8-line   an error-output line with bytes that are not UTF-8
//   --no-listen           never listen
//   --never-answer        accept connections and never answer
//   --exit=N              exit with code N: at once without a listener, else after
//   --exit-after-ms=N     this time, counted from the first 2xx answer
//   --ignore-sigterm      ignore SIGTERM
//   --answer-from-grandchild  a grandchild listens and answers in place of the child
//   --grandchild=FILE     start a grandchild (which keeps error output open) and write its pid to FILE
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void write_line(const std::string& line) {
    std::string out = line + "\n";
    [[maybe_unused]] auto n = ::write(2, out.data(), out.size());
}

}  // namespace

int main(int argc, char** argv) {
    int port = -1, status = 200, ready_after_ms = 0, exit_after_ms = 0;
    std::optional<int> exit_code;
    bool listen_on = true, never_answer = false, answer_from_grandchild = false;
    std::vector<std::string> lines;
    std::string grandchild_file;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char* name) -> std::optional<std::string> {
            std::string prefix = std::string(name) + "=";
            if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
            return std::nullopt;
        };
        if (auto v = value("--port")) port = std::atoi(v->c_str());
        else if (auto v = value("--status")) status = std::atoi(v->c_str());
        else if (auto v = value("--ready-after-ms")) ready_after_ms = std::atoi(v->c_str());
        else if (auto v = value("--line")) lines.push_back(*v);
        else if (auto v = value("--lines")) {
            for (int k = 1; k <= std::atoi(v->c_str()); ++k) lines.push_back("line " + std::to_string(k));
        } else if (arg == "--invalid-utf8-line") lines.push_back("bad \xff\xfe bytes");
        else if (arg == "--no-listen") listen_on = false;
        else if (arg == "--never-answer") never_answer = true;
        else if (arg == "--answer-from-grandchild") answer_from_grandchild = true;
        else if (auto v = value("--exit")) exit_code = std::atoi(v->c_str());
        else if (auto v = value("--exit-after-ms")) exit_after_ms = std::atoi(v->c_str());
        else if (arg == "--ignore-sigterm") std::signal(SIGTERM, SIG_IGN);
        else if (auto v = value("--grandchild")) grandchild_file = *v;
    }
    if (!grandchild_file.empty()) {
        pid_t pid = ::fork();
        if (pid == 0) {
            std::signal(SIGTERM, SIG_IGN);
            for (;;) ::pause();
        }
        std::ofstream(grandchild_file + ".tmp") << pid << "\n";
        std::rename((grandchild_file + ".tmp").c_str(), grandchild_file.c_str());
    }
    for (auto& line : lines) write_line(line);
    if (!listen_on || port < 0) {
        if (exit_code) {
            ::usleep(static_cast<useconds_t>(exit_after_ms) * 1000);
            return *exit_code;
        }
        for (;;) ::pause();
    }

    if (answer_from_grandchild && ::fork() != 0)
        for (;;) ::pause();
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 16) != 0) {
        write_line(std::string("cannot listen: ") + std::strerror(errno));
        return 2;
    }
    auto started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> exit_at;
    std::vector<int> held;
    for (;;) {
        int wait_ms = 100;
        if (exit_at) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*exit_at - std::chrono::steady_clock::now());
            if (left.count() <= 0) return *exit_code;
            wait_ms = static_cast<int>(std::min<long>(left.count(), 100));
        }
        pollfd p{server, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) continue;
        int connection = ::accept(server, nullptr, nullptr);
        if (connection < 0) continue;
        if (never_answer) {
            held.push_back(connection);
            continue;
        }
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        bool early = std::chrono::steady_clock::now() - started < std::chrono::milliseconds(ready_after_ms);
        int answer = early ? 503 : status;
        std::string response = "HTTP/1.1 " + std::to_string(answer) + " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        [[maybe_unused]] auto n = ::write(connection, response.data(), response.size());
        ::close(connection);
        if (answer >= 200 && answer <= 299 && exit_code && !exit_at)
            exit_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(exit_after_ms);
    }
}
