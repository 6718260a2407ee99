// Debian's tinyproxy for tests: on 127.0.0.1, in the foreground, with a configuration the
// test extends, stopped by its PID when the test ends. It cannot report a port it picked
// itself, so a free one is chosen and the start retried should another process take it first.
#pragma once

#include "support/async_runtime.h"
#include "support/process.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace test_support {

inline constexpr const char* tinyproxy_program = "/usr/bin/tinyproxy";

class Tinyproxy {
public:
    // `extra_config`: lines added to the configuration ("BasicAuth user secret\n", ...).
    Tinyproxy(const std::filesystem::path& folder, const std::string& extra_config = {}) {
        for (int attempt = 0; attempt < 10 && !process_; ++attempt) {
            port_ = free_port();
            const auto config = folder / "tinyproxy.conf";
            log_ = folder / ("tinyproxy-" + std::to_string(attempt) + ".log");
            // Its log goes to a file: standard output is buffered when it is not a terminal.
            std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 20\n"
                                  << "LogFile \"" << log_.string() << "\"\nLogLevel Info\n"
                                  << extra_config;
            auto started =
                std::make_unique<Process>(Process::Spec{tinyproxy_program, {"-d", "-c", config.string()}, {}});
            bool ready = eventually([&] {
                return log().find("Accepting connections") != std::string::npos ||
                       started->wait_exit(std::chrono::milliseconds(0));
            });
            if (ready && log().find("Accepting connections") != std::string::npos) process_ = std::move(started);
        }
    }
    bool running() const { return process_ != nullptr; }
    unsigned short port() const { return port_; }
    std::string url(const std::string& userinfo, const std::string& scheme = "http") const {
        return scheme + "://" + userinfo + "127.0.0.1:" + std::to_string(port_);
    }
    // How many client connections it has taken so far.
    std::size_t connections() const {
        const std::string text = log();
        std::size_t count = 0;
        for (auto at = text.find("Connect (file descriptor"); at != std::string::npos;
             at = text.find("Connect (file descriptor", at + 1))
            ++count;
        return count;
    }
    std::string log() const {
        std::ifstream in(log_);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    static unsigned short free_port() {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        return acceptor.local_endpoint().port();
    }
    unsigned short port_ = 0;
    std::filesystem::path log_;
    std::unique_ptr<Process> process_;
};

}  // namespace test_support
