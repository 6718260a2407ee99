// Stand-ins for the far ends of the relay connection, in the test process: our relay
// (tools/relay) echoing every message a client sends, over plain TCP or TLS, and a
// certificate authority for it (tests/support/test_ca.h).
#pragma once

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

namespace test_support {
class TempDir;
}
namespace nimbra::relay {
class Relay;
}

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

// Our relay answering each message with the same message (it still answers `register` and
// heartbeats as a relay does); with `never_answer` it reads upgrade requests and answers none.
class EchoRelay {
public:
    explicit EchoRelay(RelayOptions options);
    ~EchoRelay();
    unsigned short port() const { return port_; }
    std::string url(const std::string& path = "/tunnel") const;
    // The requests received (request line and fields), as text.
    std::vector<std::string> requests() const;
    // Connections that came as far as a request or a failed TLS handshake.
    std::size_t accepted() const;

private:
    RelayOptions options_;
    std::unique_ptr<test_support::TempDir> folder_;  // the certificate and key files
    std::unique_ptr<relay::Relay> relay_;
    unsigned short port_ = 0;
};

// Polls `condition` until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds deadline = std::chrono::seconds(60));

}  // namespace nimbra::tunnel::test
