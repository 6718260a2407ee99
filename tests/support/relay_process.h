// Our relay program (nimbra-relay) as a child process: its tunnel URL, its port, the
// control messages it logs on standard output, and its commands on standard input.
#pragma once

#include "support/process.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

class RelayProcess {
public:
    // Listens on 127.0.0.1 at `port` (0: a free one, reported by the program); `options`
    // follow (e.g. "--ignore-consent").
    RelayProcess(const std::string& program, unsigned short port, std::vector<std::string> options = {})
        : process_(std::make_unique<Process>(Process::Spec{program, with_listen(port, std::move(options)), {}}, true)) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            const std::string out = process_->stdout_text();
            if (const auto end = out.find('\n'); end != std::string::npos) {
                url_ = out.substr(0, end);
                const auto colon = url_.rfind(':');
                port_ = static_cast<unsigned short>(std::stoul(url_.substr(colon + 1)));
                return;
            }
            if (process_->wait_exit(std::chrono::milliseconds(20))) break;
        }
        throw std::runtime_error("nimbra-relay did not start: " + process_->stderr_text());
    }

    const std::string& tunnel_url() const { return url_; }
    unsigned short port() const { return port_; }
    Process& process() { return *process_; }
    // Whether a line of its control log holds `needle`, waiting for it.
    bool logged(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (process_->stdout_text().find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // One command line of the relay's (e.g. "session 123456 {\"type\":\"send_sas\"}"), once
    // the relay has answered it: whether the message was sent; the answer is in `answer`.
    bool command(const std::string& line, std::string* answer = nullptr,
                 std::chrono::seconds limit = std::chrono::seconds(60)) {
        const std::size_t before = answers().size();
        if (!process_->write_stdin(line + "\n")) return false;
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto all = answers();
            if (all.size() > before) {
                if (answer) *answer = all[before];
                return all[before].starts_with("sent to connection ");
            }
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    static std::vector<std::string> with_listen(unsigned short port, std::vector<std::string> options) {
        options.insert(options.begin(), {"--listen", "127.0.0.1:" + std::to_string(port), "--commands"});
        return options;
    }

    // The relay's answers to commands so far, in order, without their prefix.
    std::vector<std::string> answers() {
        static constexpr std::string_view prefix = "nimbra-relay: ";
        std::vector<std::string> out;
        const std::string text = process_->stderr_text();
        for (std::size_t at = 0; at < text.size();) {
            const auto end = text.find('\n', at);
            if (end == std::string::npos) break;  // a line still being written
            if (std::string_view(text).substr(at, end - at).starts_with(prefix))
                out.push_back(text.substr(at + prefix.size(), end - at - prefix.size()));
            at = end + 1;
        }
        return out;
    }

    std::unique_ptr<Process> process_;
    std::string url_;
    unsigned short port_ = 0;
};

}  // namespace test_support
