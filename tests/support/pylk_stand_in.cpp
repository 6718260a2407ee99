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
//   --ignore-sigterm      ignore SIGTERM (on Windows Ctrl+Break and Ctrl+C as well)
//   --answer-from-grandchild  a grandchild listens and answers in place of the child
//   --grandchild=FILE     start a grandchild (which keeps error output open) and write its pid to FILE
// A grandchild is this program started again, with its standard streams inherited.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void write_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

[[noreturn]] void sleep_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void ignore_stop_requests() {
    std::signal(SIGTERM, SIG_IGN);
#ifdef _WIN32
    // A console program's polite stop on Windows.
    ::SetConsoleCtrlHandler(nullptr, TRUE);
    std::signal(SIGBREAK, SIG_IGN);
#endif
}

// Starts this program again with `args` and the same standard streams; its process id, or
// nothing when it could not be started.
std::optional<std::uint64_t> start_copy(const std::vector<std::string>& args) {
#ifdef _WIN32
    wchar_t self[32768];
    const DWORD length = ::GetModuleFileNameW(nullptr, self, 32768);
    if (length == 0 || length == 32768) return std::nullopt;
    // The arguments are this program's own options: no quotes or backslashes to escape.
    std::wstring command = L"\"" + std::wstring(self, length) + L"\"";
    for (const auto& arg : args) {
        command += L" \"";
        for (unsigned char c : arg) command += static_cast<wchar_t>(c);
        command += L"\"";
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return std::nullopt;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return process.dwProcessId;
#else
    std::vector<char*> argv{const_cast<char*>("pylk_stand_in")};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    return static_cast<std::uint64_t>(pid);
#endif
}

class Server {
public:
    Server(asio::io_context& context, std::uint16_t port, int status, int ready_after_ms, bool never_answer,
           std::optional<int> exit_code, int exit_after_ms)
        : acceptor_(context),
          exit_timer_(context),
          status_(status),
          ready_after_(ready_after_ms),
          never_answer_(never_answer),
          exit_code_(exit_code),
          exit_after_(exit_after_ms) {
        boost::system::error_code ec;
        const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
        acceptor_.open(at.protocol(), ec);
        if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor_.bind(at, ec);
        if (!ec) acceptor_.listen(16, ec);
        if (ec) {
            write_line("cannot listen: " + ec.message());
            std::exit(2);
        }
        accept();
    }

private:
    struct Connection {
        explicit Connection(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        asio::streambuf request;
        std::string response;
    };

    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (!ec) serve(std::make_shared<Connection>(std::move(socket)));
            accept();
        });
    }

    void serve(std::shared_ptr<Connection> connection) {
        if (never_answer_) {
            held_.push_back(std::move(connection));
            return;
        }
        asio::async_read_until(connection->socket, connection->request, "\r\n\r\n",
                               [this, connection](boost::system::error_code, std::size_t) { answer(connection); });
    }

    void answer(const std::shared_ptr<Connection>& connection) {
        const bool early = std::chrono::steady_clock::now() - started_ < ready_after_;
        const int answer = early ? 503 : status_;
        connection->response =
            "HTTP/1.1 " + std::to_string(answer) + " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        asio::async_write(connection->socket, asio::buffer(connection->response),
                          [connection](boost::system::error_code, std::size_t) {
                              boost::system::error_code ignored;
                              connection->socket.close(ignored);
                          });
        if (answer >= 200 && answer <= 299 && exit_code_ && !exit_armed_) {
            exit_armed_ = true;
            exit_timer_.expires_after(exit_after_);
            exit_timer_.async_wait([code = *exit_code_](boost::system::error_code) { std::exit(code); });
        }
    }

    tcp::acceptor acceptor_;
    asio::steady_timer exit_timer_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    int status_;
    std::chrono::milliseconds ready_after_;
    bool never_answer_;
    std::optional<int> exit_code_;
    std::chrono::milliseconds exit_after_;
    bool exit_armed_ = false;
    std::vector<std::shared_ptr<Connection>> held_;
};

}  // namespace

int main(int argc, char** argv) {
    int port = -1, status = 200, ready_after_ms = 0, exit_after_ms = 0;
    std::optional<int> exit_code;
    bool listen_on = true, never_answer = false, answer_from_grandchild = false;
    std::vector<std::string> lines, passed_on;
    std::string grandchild_file;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char* name) -> std::optional<std::string> {
            std::string prefix = std::string(name) + "=";
            if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
            return std::nullopt;
        };
        if (arg == "--sleep-forever") {  // a grandchild that only holds what it inherited
            ignore_stop_requests();
            sleep_forever();
        }
        if (arg != "--answer-from-grandchild") passed_on.push_back(arg);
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
        else if (arg == "--ignore-sigterm") ignore_stop_requests();
        else if (auto v = value("--grandchild")) {
            grandchild_file = *v;
            passed_on.pop_back();
        }
    }
    if (!grandchild_file.empty()) {
        const auto pid = start_copy({"--sleep-forever"});
        if (!pid) {
            write_line("cannot start the grandchild");
            return 2;
        }
        std::ofstream(grandchild_file + ".tmp") << *pid << "\n";
        std::rename((grandchild_file + ".tmp").c_str(), grandchild_file.c_str());
    }
    for (auto& line : lines) write_line(line);
    if (!listen_on || port < 0) {
        if (exit_code) {
            std::this_thread::sleep_for(std::chrono::milliseconds(exit_after_ms));
            return *exit_code;
        }
        sleep_forever();
    }
    if (answer_from_grandchild) {
        if (!start_copy(passed_on)) return 2;
        sleep_forever();
    }

    asio::io_context context;
    Server server(context, static_cast<std::uint16_t>(port), status, ready_after_ms, never_answer, exit_code,
                  exit_after_ms);
    context.run();
}
