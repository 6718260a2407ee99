#include "tunnel/tests/test_relay.h"

#include "relay.h"
#include "support/async_runtime.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <stdexcept>

namespace nimbra::tunnel::test {
namespace {

namespace asio = boost::asio;

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// "IP:127.0.0.1,DNS:localhost" as the names a certificate is issued for.
std::vector<std::string> names_of(const std::string& alt_names) {
    std::vector<std::string> names;
    std::string_view rest = alt_names;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto colon = entry.find(':');
        if (colon != std::string_view::npos) entry.remove_prefix(colon + 1);
        if (!entry.empty()) names.emplace_back(entry);
    }
    return names;
}

}  // namespace

TestPki make_test_pki(const std::string& alt_names) {
    test_support::TestCa ca;
    const auto issued = ca.issue(names_of(alt_names));
    return {ca.certificate_pem(), issued.certificate_pem, issued.key_pem};
}

EchoRelay::EchoRelay(RelayOptions options) : options_(std::move(options)) {
    relay::RelayOptions relay_options;
    relay_options.address = options_.address;
    if (options_.tls) {
        folder_ = std::make_unique<test_support::TempDir>();
        write_file(*folder_ / "server.pem", options_.tls->cert_pem);
        write_file(*folder_ / "server.key", options_.tls->key_pem);
        relay_options.certificate_file = *folder_ / "server.pem";
        relay_options.key_file = *folder_ / "server.key";
    }
    auto started = relay::Relay::start(relay_options);
    if (!started) throw std::runtime_error("the test relay did not start: " + started.error() + ": " + started.cause());
    relay_ = std::move(started).value();
    if (options_.never_answer) relay_->test_controls().answer_upgrades(false);
    relay_->on_message([relay = relay_.get()](std::uint64_t id, const relay::RecordedMessage& message) {
        if (message.binary) relay->send_message(id, message.bytes);
        else relay->send_text(id, message.bytes);
    });
    port_ = relay_->port();
}

EchoRelay::~EchoRelay() = default;

std::string EchoRelay::url(const std::string& path) const {
    return (options_.tls ? "wss://" : "ws://") + options_.address + ":" + std::to_string(port_) + path;
}

std::vector<std::string> EchoRelay::requests() const {
    std::vector<std::string> out;
    for (const auto& record : relay_->connections())
        if (!record.request.empty()) out.push_back(record.request);
    return out;
}

std::size_t EchoRelay::accepted() const { return relay_->connections().size(); }

bool eventually(const std::function<bool()>& condition, std::chrono::seconds deadline) {
    return test_support::eventually(condition, deadline);
}

}  // namespace nimbra::tunnel::test
