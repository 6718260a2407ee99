// nimbra-relay: our relay as a program, for demos and tests. Prints its tunnel URL on
// standard output, then a line per control message that a PC sends (also on standard
// output) and a line per connection event and per frame on standard error (body and message
// frames of streams only with --debug), and runs until SIGINT or SIGTERM (on Windows also
// Ctrl+Break). The listening socket is reusable at once, so a restart keeps the port. With
// --commands it takes the commands of console.h on standard input (a control message to
// a connection or to the PC of a session code), as a relay operator's console would, and
// answers each on standard error.
#include "relay.h"
#include "console.h"

#include "common/arguments.h"
#include "common/path_text.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr const char* usage =
    "usage: nimbra-relay --listen ADDR:PORT [--cert PEM --key PEM] [--ignore-consent] [--update-dir DIR]\n"
    "                    [--state FILE] [--max-connections N] [--tcp-nodelay] [--debug] [--commands]\n"
    "  A relay for tests and demos: no sign-in. Supporters open http://ADDR:PORT/s/<code>/;\n"
    "  a PC keeps its code for as long as the relay knows its device ID, with --state FILE\n"
    "  also across the relay's restart; --ignore-consent lets supporters in without the user's consent;\n"
    "  --update-dir serves DIR/update.json and DIR's packages to the update check;\n"
    "  --max-connections N: open connections at once (default: as the descriptor limit allows);\n"
    "  --tcp-nodelay switches Nagle's algorithm off on every connection (for benchmarks);\n"
    "  --debug also prints a line per body and message frame of a supporter's stream;\n"
    "  --commands reads lines on standard input and sends a PC a control message as a\n"
    "  supporter's request would: \"control N JSON\" to connection N (the N of the printed\n"
    "  lines), \"session CODE JSON\" to the PC serving that code, e.g.\n"
    "  session 123456 {\"type\":\"send_sas\"}; each line gets an answer on standard error.\n";

// Lines from the relay's thread and from the command reader, each whole: readers of the
// output take it line by line.
void print_line(std::ostream& to, const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    to << line << std::endl;
}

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

}  // namespace

int main(int argc, char** argv) {
    nimbra::relay::RelayOptions options;
    options.record_stream_frames = false;  // a demo may stream video for hours
    options.record_messages = false;       // nothing here reads the records
    bool listen_given = false;
    bool commands = false;
    // UTF-8 from the UTF-16 command line on Windows, where argv holds the code page's text.
    const std::vector<std::string> args = common::program_arguments(argc, argv);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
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
        if (arg == "--commands") {
            commands = true;
            continue;
        }
        if (i + 1 >= args.size()) return fail(fmt::format("{} needs a value", arg));
        const std::string& value = args[++i];
        if (arg == "--listen") {
            if (!split_listen(value, options)) return fail(fmt::format("invalid --listen {}", value));
            listen_given = true;
        } else if (arg == "--cert") {
            options.certificate_file = common::path_from_utf8(value);
        } else if (arg == "--key") {
            options.key_file = common::path_from_utf8(value);
        } else if (arg == "--update-dir") {
            options.update_dir = common::path_from_utf8(value);
        } else if (arg == "--state") {
            options.state_file = common::path_from_utf8(value);
        } else if (arg == "--max-connections") {
            if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
                return fail(fmt::format("invalid --max-connections {}", value));
            options.connection_limits.total = std::stoul(value);
        } else {
            return fail(fmt::format("unknown option {}", arg));
        }
    }
    if (!listen_given) return fail("--listen is required");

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
    (*relay)->on_event([](const std::string& line) { print_line(std::cerr, line); });
    (*relay)->on_control([](const std::string& line) { print_line(std::cout, line); });
    print_line(std::cout, (*relay)->tunnel_url());
    if (commands) {
        // Blocks in reading; it ends with the program.
        std::thread([relay = relay->get()] {
            std::string line;
            while (std::getline(std::cin, line))
                print_line(std::cerr, "nimbra-relay: " + nimbra::relay::run_command(*relay, line).text);
        }).detach();
    }
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    io.run();
    return 0;
}
