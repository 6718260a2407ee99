// A command-line driver of the wrapper library, for tests and demos:
//   nimbra-driver local-server [--pylk-bin P] [--quality Q] [--read-only] [--display N]
//   nimbra-driver device-info
//   nimbra-driver config show [--service]
//   nimbra-driver config save [--service] [JSON]
//   nimbra-driver autostart on|off
//   nimbra-driver snapshot [--relay URL] [--read-only]
#include "common/log.h"
#include "config/config.h"
#include "controller/controller.h"
#include "controller/forms.h"
#include "device/device.h"
#include "pylk_proc/local_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace nimbra;

namespace {

int usage() {
    std::cerr << "usage: nimbra-driver local-server [--pylk-bin P] [--quality sharp|balanced|low_bandwidth] "
                 "[--read-only] [--display N]\n       nimbra-driver device-info\n"
                 "       nimbra-driver config show [--service]\n       nimbra-driver config save [--service] [JSON]\n"
                 "       nimbra-driver autostart on|off\n"
                 "       nimbra-driver snapshot [--relay URL] [--read-only]\n";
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
    std::cout << "saved: " << path->string() << std::endl;
    return 0;
}

int autostart_command(const std::vector<std::string>& args) {
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return usage();
    if (auto set = config::set_autostart(args[0] == "on"); !set) return failed(set);
    if (args[0] == "on") std::cout << "autostart: " << config::autostart_entry_path()->string() << std::endl;
    else std::cout << "autostart: off" << std::endl;
    return 0;
}

int device_info() {
    auto info = device::device_info();
    nlohmann::json displays = nlohmann::json::array();
    for (const auto& d : device::enumerate_displays())
        displays.push_back({{"id", d.id}, {"index", d.index}, {"name", d.name}, {"width", d.width}, {"height", d.height},
                            {"x", d.x}, {"y", d.y}, {"is_primary", d.is_primary}});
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
            options.pylk_bin = *v;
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
        context, [&]() -> asio::awaitable<void> { result.emplace(co_await pylk_proc::start_local_server(options, exits)); },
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

}  // namespace

int main(int argc, char** argv) {
    common::log::init_from_env("NIMBRA_LOG", nullptr, true);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    if (args[0] == "device-info" && args.size() == 1) return device_info();
    if (args[0] == "local-server") return local_server({args.begin() + 1, args.end()});
    if (args[0] == "config") return config_command({args.begin() + 1, args.end()});
    if (args[0] == "autostart") return autostart_command({args.begin() + 1, args.end()});
    if (args[0] == "snapshot") return snapshot({args.begin() + 1, args.end()});
    return usage();
}
