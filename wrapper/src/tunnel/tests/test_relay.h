// Stand-ins for the far ends of the relay connection, in the test process: a WebSocket
// server that accepts an upgrade on a path ending "/tunnel" and echoes binary messages
// (plain or TLS), a test certificate authority made with the openssl tool, and a clock
// that only moves when the test says so.
#pragma once

#include "net/time_limit.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::tunnel::test {

// A CA and a server certificate it signed for the given subject alternative names, as PEM.
struct TestPki {
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;
};
// A CA of its own and a server certificate it issued for `alt_names`, written as openssl
// writes them: "IP:127.0.0.1,DNS:localhost".
TestPki make_test_pki(const std::string& alt_names);

struct RelayOptions {
    std::string address = "127.0.0.1";
    std::optional<TestPki> tls;  // wss when set
    bool never_answer = false;   // accepts TCP and then says nothing
};

class EchoRelay {
public:
    explicit EchoRelay(RelayOptions options);
    ~EchoRelay();
    unsigned short port() const { return port_; }
    std::string url(const std::string& path = "/tunnel") const;
    // The upgrade requests received, as text.
    std::vector<std::string> requests() const;
    std::size_t accepted() const { return accepted_.load(); }

private:
    void serve(boost::asio::ip::tcp::socket socket);

    RelayOptions options_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    unsigned short port_ = 0;
    std::atomic<std::size_t> accepted_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Time for the connection's limits: `sleep` waits until the test has advanced the clock
// past the wait's end.
class ManualClock {
public:
    net::SleepFor sleeper();
    void advance(std::chrono::milliseconds by) { now_ += by.count(); }
    // How many waits have begun so far.
    int waits_begun() const { return begun_.load(); }

private:
    std::atomic<long long> now_{0};
    std::atomic<int> begun_{0};
};

// Polls `condition` until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds deadline = std::chrono::seconds(60));

}  // namespace nimbra::tunnel::test
