// A command-line driver of the wrapper library, for tests and demos:
//   nimbra-driver local-server [--pylk-bin P] [--quality Q] [--read-only] [--display N] [--pylk-arg ARG]...
//     ARG: one more argument of the child (a stand-in's script)
//   nimbra-driver device-info
//   nimbra-driver config show [--service]
//   nimbra-driver config save [--service] [JSON]
//   nimbra-driver autostart on|off
//   nimbra-driver snapshot [--relay URL] [--read-only]
//   nimbra-driver tunnel-probe RELAY-URL [--ca PEM]
//     opens the relay WebSocket as the tunnel does (proxy settings included) and prints
//     "connected directly", "connected through <proxy>" or the error with its cause
//   nimbra-driver session --relay URL [--read-only] [--no-audio] [--pylk-bin P]
//     then one command per input line: stop, read-only on|off, audio on|off, display N,
//     quality Q, chat TEXT, snapshot, logs; prints snapshot changes, log entries and the
//     running pylk's sign-in link as JSON lines
//     also accept, decline (the pending supporter request) and disconnect (the supporters)
//   nimbra-driver tunnel --relay URL --local-port PORT [--auto-accept] [--tcp-nodelay]
//     the relay tunnel alone, for a pylk already running on 127.0.0.1:PORT whose password
//     is in PYLK_PASSWORD; prints the banner and status lines; Ctrl+C is a final stop, a
//     second Ctrl+C or SIGTERM a stop before a hand-over. --auto-accept lets supporters in
//     without asking (there is nobody to ask); --tcp-nodelay, for the tunnel benchmark,
//     switches Nagle's algorithm off on the relay connection
//   nimbra-driver ipc-serve [--relay URL] [--pylk-bin P]
//     a worker's controller and IPC server (ipc.json in the service data folder, which
//     ProgramData chooses); prints {"ipc":{"path":…,"port":…}} and serves until SIGINT/SIGTERM
//   nimbra-driver ipc-call OP [JSON]
//     one IPC request with the op and the fields of the JSON object; prints the reply line,
//     or the error text (exit code 1)
//   nimbra-driver update-check RELAY-URL [--ca PEM], update-prepare RELAY-URL [--ca PEM]
//     (update_commands.h)
//   nimbra-driver apply ..., cleanup EXECUTABLE (apply_commands.h)
//   nimbra-driver service-action ACTION [--exe PATH] [--pkexec PATH] [--local-session RELAY-URL PYLK-BIN]
//     (service_commands.h)
#include "common/arguments.h"
#include "common/log.h"
#include "config/config.h"
#include "platform/autostart.h"
#include "controller/controller.h"
#include "controller/forms.h"
#include "controller/session.h"
#include "device/device.h"
#include "pylk_proc/local_server.h"
#include "tunnel/reconnect.h"
#include "tunnel/relay_socket.h"
#include "platform/host.h"
#include "service_ipc/client.h"
#include "service_ipc/server.h"
#include "win_service/secure_attention.h"
#include "win_service/service_state.h"
#include "common/path_text.h"
#include "support/run_on.h"
#ifdef NIMBRA_DRIVER_UPDATES
#include "update_commands.h"
#endif
#ifdef NIMBRA_DRIVER_APPLY
#include "apply_commands.h"
#endif
#ifdef NIMBRA_DRIVER_SERVICE_ACTION
#include "service_commands.h"
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <future>
#include <mutex>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace nimbra;

namespace {

int usage() {
    std::cerr
        << "usage: nimbra-driver local-server [--pylk-bin P] [--quality sharp|balanced|low_bandwidth] "
           "[--read-only] [--display N] [--pylk-arg ARG]...\n       nimbra-driver device-info\n"
           "       nimbra-driver config show [--service]\n       nimbra-driver config save [--service] [JSON]\n"
           "       nimbra-driver autostart on|off\n"
           "       nimbra-driver snapshot [--relay URL] [--read-only]\n"
           "       nimbra-driver tunnel-probe RELAY-URL [--ca PEM]\n"
           "       nimbra-driver session --relay URL [--read-only] [--no-audio] [--pylk-bin P]\n"
           "       nimbra-driver tunnel --relay URL --local-port PORT [--auto-accept] [--tcp-nodelay]\n"
           "                                                  (password in PYLK_PASSWORD)\n"
           "       nimbra-driver ipc-serve [--relay URL] [--pylk-bin P]\n"
           "       nimbra-driver ipc-call OP [JSON]\n"
           "       nimbra-driver update-check|update-prepare RELAY-URL [--ca PEM]\n"
           "       nimbra-driver apply EXECUTABLE PACKAGE TEMP-DIR RELAY-URL DEVICE-ID [--read-only] [--fault R]\n"
           "       nimbra-driver cleanup EXECUTABLE [--temp-root DIR]\n"
           "       nimbra-driver service-action ACTION [--exe PATH] [--pkexec PATH]\n"
           "                                   [--local-session RELAY-URL PYLK-BIN]\n";
    return 2;
}

int failed(const common::Result<void>& result) {
    std::cerr << "error: " << result.error();
    if (!result.cause().empty()) std::cerr << " (" << result.cause() << ")";
    std::cerr << std::endl;
    return 1;
}

// Shows the loaded settings in the files' layout, or saves a record given as JSON (else the
// loaded one again) and shows where it went.
int config_command(std::vector<std::string> args) {
    if (args.empty()) return usage();
    const std::string verb = args[0];
    args.erase(args.begin());
    const bool service = !args.empty() && args[0] == "--service";
    if (service) args.erase(args.begin());
    if (verb == "show" && args.empty()) {
        auto loaded = service ? config::load_service_config() : config::load_user_config();
        std::cout << config::write_client_config(loaded, common::json::Layout::pretty) << std::endl;
        return 0;
    }
    if (verb != "save" || args.size() > 1) return usage();
    auto record = args.empty() ? common::Result<config::ClientConfig>(service ? config::load_service_config()
                                                                              : config::load_user_config())
                               : config::read_client_config(args[0]);
    if (!record) return failed(common::make_error(record.error()));
    if (auto saved = service ? config::save_service_config(*record) : config::save_user_config(*record); !saved)
        return failed(saved);
    auto path = service ? std::optional(config::service_config_path()) : config::user_config_path();
    std::cout << "saved: " << common::path_to_utf8(*path) << std::endl;
    return 0;
}

int autostart_command(const std::vector<std::string>& args) {
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return usage();
    if (auto set = platform::set_autostart(args[0] == "on"); !set) return failed(set);
    if (args[0] == "on") std::cout << "autostart: " << platform::autostart_location().value_or("") << std::endl;
    else std::cout << "autostart: off" << std::endl;
    return 0;
}

int device_info() {
    auto info = device::device_info();
    nlohmann::json displays = nlohmann::json::array();
    for (const auto& d : device::enumerate_displays())
        displays.push_back({{"id", d.id},
                            {"index", d.index},
                            {"name", d.name},
                            {"width", d.width},
                            {"height", d.height},
                            {"x", d.x},
                            {"y", d.y},
                            {"is_primary", d.is_primary}});
    nlohmann::json out = {{"device_id", device::device_id()},
                          {"host_name", device::host_name() ? nlohmann::json(*device::host_name()) : nlohmann::json()},
                          {"os_version", info.os_version},
                          {"username", info.username},
                          {"local_ip", info.local_ip},
                          {"displays", displays}};
    std::cout << out.dump(2) << std::endl;
    return 0;
}

// A fresh controller's snapshot in the exact JSON form the page and the IPC receive. The
// relay URL is the one given, else PYLK_SUPPORT_RELAY's, else empty: none is built in yet.
int snapshot(const std::vector<std::string>& args) {
    std::string relay;
    if (const char* env = std::getenv("PYLK_SUPPORT_RELAY")) relay = env;
    bool read_only = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--read-only") read_only = true;
        else if (args[i] == "--relay" && i + 1 < args.size()) relay = args[++i];
        else return usage();
    }
    auto controller = controller::new_controller(relay, read_only);
    auto body = controller::snapshot_json_body(controller.snapshot());
    if (!body) {
        std::cerr << "error: " << body.error() << "\n";
        return 1;
    }
    std::cout << *body << std::endl;
    return 0;
}

int local_server(const std::vector<std::string>& args) {
    pylk_proc::LocalServerOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto next = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (args[i] == "--read-only") options.read_only = true;
        else if (args[i] == "--pylk-bin") {
            auto v = next();
            if (!v) return usage();
            options.pylk_bin = common::path_from_utf8(*v);
        } else if (args[i] == "--pylk-arg") {
            auto v = next();
            if (!v) return usage();
            options.extra_args.push_back(*v);
        } else if (args[i] == "--display") {
            auto v = next();
            if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos) return usage();
            options.display_index = std::stoull(*v);
        } else if (args[i] == "--quality") {
            auto v = next();
            if (v == "sharp") options.quality = pylk_proc::QualityPreset::sharp;
            else if (v == "balanced") options.quality = pylk_proc::QualityPreset::balanced;
            else if (v == "low_bandwidth") options.quality = pylk_proc::QualityPreset::low_bandwidth;
            else return usage();
        } else return usage();
    }

    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { context.run(); });

    auto exits = std::make_shared<pylk_proc::ExitChannel>(context, 4);
    std::optional<common::Result<pylk_proc::LocalServer>> result;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> { result.emplace(co_await pylk_proc::start_local_server(options, exits)); },
        asio::use_future)
        .get();
    auto& started = *result;
    int status = 0;
    if (!started) {
        std::cout << "error: " << started.error();
        if (!started.cause().empty()) std::cout << " (" << started.cause() << ")";
        std::cout << std::endl;
        status = 1;
    } else {
        pylk_proc::LocalServer server = std::move(*started);
        std::cout << fmt::format("ready: http://127.0.0.1:{}/?token={}", server.port, server.password) << std::endl;
        asio::co_spawn(
            context,
            [exits]() -> asio::awaitable<void> {
                for (;;) {
                    auto [ec, notice] = co_await exits->async_receive(asio::as_tuple(asio::use_awaitable));
                    if (ec) co_return;
                    auto d = pylk_proc::describe_server_exit(notice);
                    std::cout << fmt::format("exit: level={} summary={} detail={}", static_cast<int>(d.level),
                                             d.summary, nlohmann::json(d.detail).dump())
                              << std::endl;
                }
            },
            asio::detached);
        for (std::string line; std::getline(std::cin, line);)
            if (line == "stop") break;
        asio::co_spawn(context, pylk_proc::stop_local_server(server), asio::use_future).get();
        std::cout << "stopped" << std::endl;
    }
    exits->close();
    work.reset();
    context.stop();
    for (auto& t : threads) t.join();
    return status;
}

// Prints whole lines from several threads.
class LinePrinter {
public:
    void print(const std::string& line) {
        std::lock_guard lock(mutex_);
        std::cout << line << std::endl;
    }

private:
    std::mutex mutex_;
};

std::string snapshot_line(const controller::SessionSnapshot& snapshot) {
    auto body = controller::snapshot_json_body(snapshot);
    return "{\"snapshot\":" + (body ? *body : std::string("null")) + "}";
}

std::string log_line(const controller::LogEntry& entry) {
    std::string body;
    controller::write_log_entry(body, entry);
    return "{\"log\":" + body + "}";
}

// The running server's address, read under the slot lock.
asio::awaitable<std::optional<std::pair<std::uint16_t, std::string>>> current_server(controller::SessionController c) {
    auto guard = co_await c.session->lock();
    if (!guard->has_value() || !(*guard)->server.pid) co_return std::nullopt;
    co_return std::make_pair((*guard)->server.port, (*guard)->server.password);
}

// Snapshot changes, new log entries and each new server's link, until the watch closes.
asio::awaitable<void> report_changes(controller::SessionController c, std::shared_ptr<LinePrinter> out) {
    auto changes = c.subscribe_snapshots();
    std::uint64_t last_log = 0;
    std::uint16_t last_port = 0;
    auto report = [&]() -> asio::awaitable<void> {
        auto logs = c.get_logs();
        for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
            if (it->id <= last_log) continue;
            last_log = it->id;
            out->print(log_line(*it));
        }
        if (auto server = co_await current_server(c); server && server->first != last_port) {
            last_port = server->first;
            out->print(
                nlohmann::json{{"link", fmt::format("http://127.0.0.1:{}/?token={}", server->first, server->second)}}
                    .dump());
        }
    };
    out->print(snapshot_line(changes.borrow_and_update()));
    co_await report();
    for (;;) {
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        co_await pause.async_wait(asio::use_awaitable);
        if (changes.has_changed()) out->print(snapshot_line(changes.borrow_and_update()));
        co_await report();
    }
}

std::optional<pylk_proc::QualityPreset> quality_from_word(const std::string& word) {
    if (word == "sharp") return pylk_proc::QualityPreset::sharp;
    if (word == "balanced") return pylk_proc::QualityPreset::balanced;
    if (word == "low_bandwidth") return pylk_proc::QualityPreset::low_bandwidth;
    return std::nullopt;
}

using test_support::run_on;

int session_command(const std::vector<std::string>& args) {
    controller::SessionStartOptions options;
    bool have_relay = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--read-only") options.read_only = true;
        else if (args[i] == "--no-audio") options.audio_enabled = false;
        else if (args[i] == "--relay" && i + 1 < args.size()) {
            options.relay_url = args[++i];
            have_relay = true;
        } else if (args[i] == "--pylk-bin" && i + 1 < args.size()) options.pylk_bin = common::path_from_utf8(args[++i]);
        else return usage();
    }
    if (!have_relay) return usage();

    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { context.run(); });
    auto out = std::make_shared<LinePrinter>();
    auto c = controller::new_controller(options.relay_url, options.read_only);
    auto reporter = async::TaskHandle::spawn(context.get_executor(), report_changes(c, out));

    auto started = run_on(context, controller::start_session(c, options));
    int status = 0;
    if (!started) {
        out->print(nlohmann::json{{"error", started.error()}}.dump());
        status = 1;
    } else {
        auto report = [&](const common::Result<controller::SessionSnapshot>& r) {
            if (!r) out->print(nlohmann::json{{"error", r.error()}}.dump());
        };
        for (std::string line; std::getline(std::cin, line);) {
            const auto space = line.find(' ');
            const std::string verb = line.substr(0, space);
            const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
            if (verb == "stop") break;
            if (verb == "read-only" && (rest == "on" || rest == "off"))
                report(run_on(context, controller::set_read_only(c, rest == "on")));
            else if (verb == "audio" && (rest == "on" || rest == "off"))
                report(run_on(context, controller::set_audio_enabled(c, rest == "on")));
            else if (verb == "display" && !rest.empty() && rest.size() < 19 &&
                     rest.find_first_not_of("0123456789") == std::string::npos)
                report(run_on(context, controller::switch_display(c, std::stoull(rest))));
            else if (verb == "quality" && quality_from_word(rest))
                report(run_on(context, controller::switch_quality(c, *quality_from_word(rest))));
            else if (verb == "chat") {
                auto sent = run_on(context, controller::send_chat(c, rest));
                if (!sent) out->print(nlohmann::json{{"error", sent.error()}}.dump());
            } else if ((verb == "accept" || verb == "decline") && rest.empty()) {
                auto pending = c.snapshot().pending_request;
                if (!pending) out->print(nlohmann::json{{"error", "no pending request"}}.dump());
                else run_on(context, controller::respond_session_request(c, pending->request_id, verb == "accept"));
            } else if (verb == "disconnect" && rest.empty()) run_on(context, controller::disconnect_viewers(c));
            else if (verb == "snapshot" && rest.empty()) out->print(snapshot_line(c.snapshot()));
            else if (verb == "logs" && rest.empty()) {
                std::string body;
                common::json::Writer writer(body);
                controller::write_log_entries(writer, c.get_logs());
                out->print("{\"logs\":" + body + "}");
            } else out->print(nlohmann::json{{"error", "unknown command: " + line}}.dump());
        }
    }
    run_on(context, controller::stop_session_final(c));
    reporter.abort();
    run_on(context, reporter.join());
    out->print(snapshot_line(c.snapshot()));
    work.reset();
    context.stop();
    for (auto& t : threads) t.join();
    return status;
}

// The relay tunnel without a controller: its watches hold this process's start values and
// nobody changes them; user log entries go to standard error.
int tunnel_command(const std::vector<std::string>& args) {
    std::string relay;
    std::optional<std::uint16_t> port;
    bool auto_accept = false;
    tunnel::RelayConnectOptions connect;
    std::vector<std::string> pairs;
    for (const auto& arg : args) {
        if (arg == "--auto-accept") auto_accept = true;
        else if (arg == "--tcp-nodelay") connect.tcp_nodelay = true;
        else pairs.push_back(arg);
    }
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        if (pairs[i] == "--relay") relay = pairs[i + 1];
        else if (pairs[i] == "--local-port") {
            const std::string& text = pairs[i + 1];
            if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(text) == 0 || std::stoul(text) > 65535)
                return usage();
            port = static_cast<std::uint16_t>(std::stoul(text));
        } else return usage();
    }
    if (pairs.size() % 2 != 0 || relay.empty() || !port) return usage();
    const char* password = std::getenv("PYLK_PASSWORD");

    auto [read_only_tx, read_only_rx] = async::make_watch(false);
    auto [auto_accept_tx, auto_accept_rx] = async::make_watch(auto_accept);
    auto [display_tx, display_rx] =
        controller::display_state_channel(controller::DisplayState{device::enumerate_displays(), 0});
    auto [quality_tx, quality_rx] = async::make_watch(pylk_proc::QualityPreset::sharp);
    auto [stop_tx, stop_rx] = async::make_watch(controller::StopReason::running);
    auto [snapshot_tx, snapshot_rx] = async::make_watch(controller::SessionSnapshot{});
    const bool elevated = win_service::is_elevated();
    controller::TunnelConfig config{
        .relay_url = relay,
        .run_mode = controller::run_mode_for(win_service::is_local_system(), elevated),
        .hostname = device::host_name(),
        .device_id = device::device_id(),
        .read_only_rx = std::move(read_only_rx),
        .auto_accept_rx = std::move(auto_accept_rx),
        .display_rx = std::move(display_rx),
        .quality_rx = std::move(quality_rx),
        .local_target = std::make_shared<controller::LocalTarget>(password ? password : "", *port),
        .select_display_tx = std::nullopt,
        .select_quality_tx = std::nullopt,
        .elevation_tx = std::nullopt,
        .update_trigger_tx = std::nullopt,
        .on_log =
            std::make_shared<const std::function<void(controller::LogLevel, std::string, std::optional<std::string>)>>(
                [](controller::LogLevel level, std::string summary, std::optional<std::string> detail) {
                    const char* word = level == controller::LogLevel::error  ? "error"
                                       : level == controller::LogLevel::warn ? "warn"
                                                                             : "info";
                    std::cerr << word << ": " << summary << (detail ? ": " + *detail : "") << std::endl;
                }),
        .on_chat = nullptr,
        .request_sas = [] { return win_service::request_sas(); },
        .elevated = elevated,
        .console = true,
    };

    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { context.run(); });

    // A first Ctrl+C stops for good; a second one, or SIGTERM, stops before a hand-over.
    asio::signal_set signals(context, SIGINT, SIGTERM);
    auto stops = std::make_shared<int>(0);
    std::function<void(const boost::system::error_code&, int)> on_signal;
    on_signal = [&, stops](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        const bool final_stop = signal == SIGINT && ++*stops == 1;
        stop_tx.send_replace(final_stop ? controller::StopReason::final_stop : controller::StopReason::hand_over);
        signals.async_wait(on_signal);
    };
    signals.async_wait(on_signal);

    auto ended =
        asio::co_spawn(asio::make_strand(context),
                       tunnel::run_tunnel_connecting(std::move(config), std::move(stop_rx),
                                                     controller::snapshot_listener(snapshot_tx), std::nullopt, connect),
                       asio::use_future)
            .get();
    signals.cancel();
    work.reset();
    context.stop();
    for (auto& t : threads) t.join();
    if (!ended) {
        std::cerr << ended.error() << std::endl;
        return 1;
    }
    return 0;
}

// The relay connection as a session opens it. `--ca` adds a root for a relay with a test
// certificate; the support client itself has no such option.
int tunnel_probe(std::vector<std::string> args) {
    std::string url, ca_path;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--ca" && i + 1 < args.size()) ca_path = args[++i];
        else if (url.empty() && !args[i].starts_with("--")) url = args[i];
        else return usage();
    }
    if (url.empty()) return usage();
    tunnel::RelayConnectOptions options;
    if (!ca_path.empty()) {
        std::ifstream in(ca_path, std::ios::binary);
        std::ostringstream pem;
        pem << in.rdbuf();
        if (!in || pem.str().empty()) return failed(common::make_error("cannot read " + ca_path));
        options.extra_root_pem = pem.str();
    }
    asio::io_context context;
    auto outcome = std::make_shared<std::optional<common::Result<tunnel::RelayConnection>>>();
    asio::co_spawn(
        context,
        [](std::string to, tunnel::RelayConnectOptions with,
           std::shared_ptr<std::optional<common::Result<tunnel::RelayConnection>>> out) -> asio::awaitable<void> {
            auto opened = co_await tunnel::connect_relay(to, tunnel::WebSocketSettings{}, with);
            out->emplace(std::move(opened));
        }(url, options, outcome),
        asio::detached);
    context.run();
    const auto& opened = **outcome;
    if (!opened) {
        std::cout << tunnel::alternate(opened.error_value()) << std::endl;
        return 1;
    }
    if (opened->proxy_label) std::cout << "connected through " << *opened->proxy_label << std::endl;
    else std::cout << "connected directly" << std::endl;
    return 0;
}

int ipc_serve(const std::vector<std::string>& args) {
    std::string relay = platform::env_var("PYLK_SUPPORT_RELAY").value_or("");
    std::optional<std::filesystem::path> pylk_bin;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--relay" && i + 1 < args.size()) relay = args[++i];
        else if (args[i] == "--pylk-bin" && i + 1 < args.size()) pylk_bin = common::path_from_utf8(args[++i]);
        else return usage();
    }
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { context.run(); });
    auto c = controller::new_controller(relay, false);
    int status = 0;
    {
        auto server = service_ipc::start_ipc_server(context.get_executor(), c, pylk_bin);
        if (!server) {
            status = failed(common::make_error(server.error(), server.cause()));
        } else {
            nlohmann::json line{
                {"ipc", {{"path", common::path_to_utf8(server->endpoint_path())}, {"port", server->port()}}}};
            std::cout << line.dump() << std::endl;
            std::promise<void> ended;
            asio::signal_set signals(context, SIGINT, SIGTERM);
            signals.async_wait([&](const boost::system::error_code&, int) { ended.set_value(); });
            ended.get_future().wait();
        }
    }
    run_on(context, controller::stop_session_final(c));
    work.reset();
    context.stop();
    for (auto& t : threads) t.join();
    return status;
}

// The op and the fields of a JSON object as one command, read as the worker reads it.
common::Result<service_ipc::IpcCommand> command_from(const std::string& op, const std::string& fields) {
    std::string text = "{\"op\":";
    common::json::write_string(text, op);
    if (!fields.empty()) {
        auto object = common::json::parse(fields);
        if (!object) return object.error_value();
        if (!object->is_object()) return common::make_error("the fields must be a JSON object");
        const std::string members = common::json::to_string(*object);
        if (members.size() > 2) text += "," + members.substr(1, members.size() - 2);
    }
    text += "}";
    auto value = common::json::parse(text);
    if (!value) return value.error_value();
    auto command = service_ipc::read_ipc_command(text, *value);
    if (auto* fault = std::get_if<service_ipc::ReadFault>(&command)) return common::make_error(fault->message);
    return std::get<service_ipc::IpcCommand>(std::move(command));
}

int ipc_call_command(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) return usage();
    auto command = command_from(args[0], args.size() == 2 ? args[1] : std::string());
    if (!command) {
        std::cout << command.error() << std::endl;
        return 1;
    }
    asio::io_context context;
    std::optional<common::Result<service_ipc::IpcReply>> reply;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            auto r = co_await service_ipc::ipc_call(win_service::ipc_endpoint_path(), std::move(*command));
            reply.emplace(std::move(r));
        },
        asio::detached);
    context.run();
    if (!reply || !*reply) {
        std::cout << (reply ? reply->error() : std::string("no reply")) << std::endl;
        return 1;
    }
    std::string line;
    service_ipc::write_ipc_reply(**reply, line);
    std::cout << line << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    common::log::init_from_env("NIMBRA_LOG", nullptr, true);
    std::vector<std::string> args = common::program_arguments(argc, argv);
    if (args.empty()) return usage();
    if (args[0] == "device-info" && args.size() == 1) return device_info();
    if (args[0] == "local-server") return local_server({args.begin() + 1, args.end()});
    if (args[0] == "config") return config_command({args.begin() + 1, args.end()});
    if (args[0] == "autostart") return autostart_command({args.begin() + 1, args.end()});
    if (args[0] == "snapshot") return snapshot({args.begin() + 1, args.end()});
    if (args[0] == "session") return session_command({args.begin() + 1, args.end()});
    if (args[0] == "tunnel") return tunnel_command({args.begin() + 1, args.end()});
    if (args[0] == "tunnel-probe") return tunnel_probe({args.begin() + 1, args.end()});
    if (args[0] == "ipc-serve") return ipc_serve({args.begin() + 1, args.end()});
    if (args[0] == "ipc-call") return ipc_call_command({args.begin() + 1, args.end()});
#ifdef NIMBRA_DRIVER_UPDATES
    // The update check and download.
    if (args[0] == "update-check") return driver::update_check_command({args.begin() + 1, args.end()});
    if (args[0] == "update-prepare") return driver::update_prepare_command({args.begin() + 1, args.end()});
#endif
#ifdef NIMBRA_DRIVER_APPLY
    // Swapping an update in, and the clean-up at start.
    if (args[0] == "apply") return driver::apply_command({args.begin() + 1, args.end()});
    if (args[0] == "cleanup") return driver::cleanup_command({args.begin() + 1, args.end()});
#endif
#ifdef NIMBRA_DRIVER_SERVICE_ACTION
    // The page's service command.
    if (args[0] == "service-action") return driver::service_action_command({args.begin() + 1, args.end()});
#endif
    return usage();
}
