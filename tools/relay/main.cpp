// nimbra-relay: our relay as a program, for demos and tests. Prints its tunnel URL on
// standard output, then a line per control message that a PC sends (also on standard
// output) and a line per connection event and per frame on standard error (body and message
// frames of streams only with --debug), and runs until SIGINT or SIGTERM (on Windows also
// Ctrl+Break). The listening socket is reusable at once, so a restart keeps the port. With
// --commands it reads lines "control N JSON" on standard input and sends the control message
// JSON to connection N, as a relay operator's console would (e.g. a trigger_update).
#include "relay.h"
#include "test_control.h"
#include "tunnel/control_json.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr const char* usage =
    "usage: nimbra-relay --listen ADDR:PORT [--cert PEM --key PEM] [--ignore-consent] [--update-dir DIR]\n"
    "                    [--tcp-nodelay] [--debug] [--test-control] [--commands]\n"
    "  A relay for tests and demos: no sign-in, nothing stored. Supporters open\n"
    "  http://ADDR:PORT/s/<code>/; --ignore-consent lets them in without the user's consent;\n"
    "  --update-dir serves DIR/update.json and DIR's packages to the update check;\n"
    "  --tcp-nodelay switches Nagle's algorithm off on every connection (for benchmarks);\n"
    "  --debug also prints a line per body and message frame of a supporter's stream;\n"
    "  --test-control lets tests and benchmarks send a PC a control message as a supporter\n"
    "  would: POST /test/control/<code> with the message as the body, e.g. {\"type\":\"send_sas\"};\n"
    "  --commands reads lines \"control N JSON\" on standard input and sends the control\n"
    "  message JSON to connection N (the N of the printed lines).\n";

int fail(const std::string& text) {
    std::cerr << "nimbra-relay: " << text << "\n" << usage;
    return 2;
}

// "127.0.0.1:0", "[::1]:8443".
bool split_listen(std::string_view text, nimbra::relay::RelayOptions& options) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = text.substr(0, colon);
    const std::string port(text.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long number = std::stoul(port);
    if (number > 65535) return false;
    options.address = std::string(host);
    options.port = static_cast<std::uint16_t>(number);
    return true;
}

// One line of --commands: what it did, for standard error.
std::string run_command(nimbra::relay::Relay& relay, std::string_view line) {
    constexpr std::string_view verb = "control ";
    if (!line.starts_with(verb)) return fmt::format("unknown command: {}", line);
    line.remove_prefix(verb.size());
    const auto blank = line.find(' ');
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + std::min(blank, line.size()), id);
    if (blank == std::string_view::npos || ec != std::errc() || end != line.data() + blank)
        return "usage: control N JSON";
    auto message = nimbra::tunnel::read_control_msg(line.substr(blank + 1));
    if (!message) return fmt::format("not a control message: {}", message.error());
    if (!relay.send_control(id, *message)) return fmt::format("connection {} cannot take it", id);
    return fmt::format("sent to connection {}", id);
}

}  // namespace

int main(int argc, char** argv) {
    nimbra::relay::RelayOptions options;
    options.record_stream_frames = false;  // a demo may stream video for hours
    bool listen_given = false;
    bool test_control = false;
    bool commands = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << usage;
            return 0;
        }
        if (arg == "--ignore-consent") {
            options.ignore_consent = true;
            continue;
        }
        if (arg == "--debug") {
            options.debug_events = true;
            continue;
        }
        if (arg == "--tcp-nodelay") {
            options.tcp_nodelay = true;
            continue;
        }
        if (arg == "--test-control") {
            test_control = true;
            continue;
        }
        if (arg == "--commands") {
            commands = true;
            continue;
        }
        if (i + 1 >= argc) return fail(fmt::format("{} needs a value", arg));
        const std::string value = argv[++i];
        if (arg == "--listen") {
            if (!split_listen(value, options)) return fail(fmt::format("invalid --listen {}", value));
            listen_given = true;
        } else if (arg == "--cert") {
            options.certificate_file = value;
        } else if (arg == "--key") {
            options.key_file = value;
        } else if (arg == "--update-dir") {
            options.update_dir = value;
        } else {
            return fail(fmt::format("unknown option {}", arg));
        }
    }
    if (!listen_given) return fail("--listen is required");

    // The route may be asked before `start` has returned the relay.
    std::atomic<nimbra::relay::Relay*> started{nullptr};
    if (test_control)
        options.route = [&started](const nimbra::relay::HttpRequest& request) -> std::optional<nimbra::relay::HttpResponse> {
            auto* relay = started.load();
            if (!relay) return std::nullopt;
            return nimbra::relay::answer_test_control(*relay, request);
        };

    boost::asio::io_context io;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
#ifdef SIGBREAK
    signals.add(SIGBREAK);  // Ctrl+Break, the console's stop on Windows
#endif
    auto relay = nimbra::relay::Relay::start(options);
    if (!relay) {
        std::cerr << "nimbra-relay: " << relay.error() << (relay.cause().empty() ? "" : ": " + relay.cause()) << "\n";
        return 1;
    }
    started = relay->get();
    (*relay)->on_event([](const std::string& line) { std::cerr << line << std::endl; });
    (*relay)->on_control([](const std::string& line) { std::cout << line << std::endl; });
    std::cout << (*relay)->tunnel_url() << std::endl;
    if (commands) {
        // Blocks in reading; it ends with the program.
        std::thread([relay = relay->get()] {
            std::string line;
            while (std::getline(std::cin, line)) std::cerr << "nimbra-relay: " << run_command(*relay, line) << std::endl;
        }).detach();
    }
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    io.run();
    return 0;
}
