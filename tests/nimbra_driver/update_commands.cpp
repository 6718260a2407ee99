#include "update_commands.h"

#include "common/path_text.h"

#include "updater/check.h"
#include "updater/download.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>

namespace nimbra::driver {
namespace {

namespace asio = boost::asio;

struct Parsed {
    std::string relay_url;
    std::string extra_root_pem;
};

std::optional<Parsed> parse(const std::vector<std::string>& args) {
    Parsed parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--ca" && i + 1 < args.size()) {
            std::ifstream in(common::path_from_utf8(args[++i]), std::ios::binary);
            std::ostringstream pem;
            pem << in.rdbuf();
            if (!in || pem.str().empty()) return std::nullopt;
            parsed.extra_root_pem = pem.str();
        } else if (parsed.relay_url.empty() && !args[i].starts_with("--")) {
            parsed.relay_url = args[i];
        } else {
            return std::nullopt;
        }
    }
    if (parsed.relay_url.empty()) return std::nullopt;
    return parsed;
}

int update_usage() {
    std::cerr << "usage: nimbra-driver update-check RELAY-URL [--ca PEM]\n"
                 "       nimbra-driver update-prepare RELAY-URL [--ca PEM]\n";
    return 2;
}

std::string update_json(const updater::AvailableUpdate& u) {
    nlohmann::ordered_json j;
    j["current_version"] = u.current_version;
    j["version"] = u.version;
    j["released_at"] = u.released_at;
    j["notes"] = u.notes;
    j["url"] = u.url;
    j["filename"] = u.filename;
    j["sha256"] = u.sha256;
    j["size"] = u.size;
    return j.dump();
}

template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context context;
    std::optional<T> outcome;
    asio::co_spawn(
        context,
        [](asio::awaitable<T> inner, std::optional<T>& out) -> asio::awaitable<void> {
            auto value = co_await std::move(inner);
            out.emplace(std::move(value));
        }(std::move(task), outcome),
        asio::detached);
    context.run();
    return std::move(*outcome);
}

asio::awaitable<common::Result<std::optional<updater::AvailableUpdate>>> check(Parsed parsed) {
    updater::CheckSettings settings;
    settings.http.extra_root_pem = parsed.extra_root_pem;
    auto found = co_await updater::check_for_update(parsed.relay_url, std::move(settings));
    co_return found;
}

asio::awaitable<common::Result<updater::PreparedUpdate>> prepare(updater::AvailableUpdate update, Parsed parsed) {
    updater::DownloadSettings settings;
    settings.http.extra_root_pem = parsed.extra_root_pem;
    updater::ProgressCallback progress = [](std::uint8_t percent) {
        std::cout << unsigned(percent) << "%" << std::endl;
    };
    auto prepared = co_await updater::prepare_update(std::move(update), std::move(progress), std::move(settings));
    co_return prepared;
}

// Runs the check and prints its outcome unless an update was found, which goes to `found`.
int check_then(const Parsed& parsed, const std::function<int(updater::AvailableUpdate)>& found_update) {
    auto found = run(check(parsed));
    if (!found) {
        std::cout << found.error() << std::endl;
        return 1;
    }
    if (!*found) {
        std::cout << "Kein neueres Update verfügbar." << std::endl;
        return 0;
    }
    return found_update(std::move(**found));
}

}  // namespace

int update_check_command(const std::vector<std::string>& args) {
    auto parsed = parse(args);
    if (!parsed) return update_usage();
    return check_then(*parsed, [](const updater::AvailableUpdate& update) {
        std::cout << update_json(update) << std::endl;
        return 0;
    });
}

int update_prepare_command(const std::vector<std::string>& args) {
    auto parsed = parse(args);
    if (!parsed) return update_usage();
    return check_then(*parsed, [&](updater::AvailableUpdate update) {
        auto prepared = run(prepare(std::move(update), *parsed));
        if (!prepared) {
            std::cout << prepared.error() << std::endl;
            return 1;
        }
        nlohmann::ordered_json j;
        j["version"] = prepared->version;
        j["temp_dir"] = common::path_to_utf8(prepared->temp_dir);
        j["package_path"] = common::path_to_utf8(prepared->package_path);
        std::cout << j.dump() << std::endl;
        return 0;
    });
}

}  // namespace nimbra::driver
