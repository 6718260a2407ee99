// Our relay on loopback with an update folder, and manifests signed by a key pair made in
// memory, for the tests of the check and the download.
#pragma once

#include "support/async_runtime.h"
#include "updater/tests/ed25519_signer.h"
#include "proxy_connect/tests/fake_sources.h"
#include "relay.h"
#include "support/temp_dir.h"
#include "updater/check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>

namespace nimbra::updater::test {

struct Artifact {
    std::string filename = "pkg.zip";
    std::string url = "/downloads/pkg.zip";
    std::string sha256 = std::string(64, 'a');
    std::uint64_t size = 1;
};

inline std::string manifest_payload(const std::string& version, const std::map<std::string, Artifact>& artifacts,
                                    const std::string& notes = "Neu") {
    nlohmann::ordered_json manifest;
    manifest["version"] = version;
    manifest["released_at"] = "2026-12-01";
    manifest["notes"] = notes;
    manifest["artifacts"] = nlohmann::ordered_json::object();
    for (const auto& [key, a] : artifacts)
        manifest["artifacts"][key] = {{"filename", a.filename}, {"url", a.url}, {"sha256", a.sha256}, {"size", a.size}};
    return manifest.dump();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// `task`'s result on the runtime; for results without a default value.
template <class T>
T run_task(test_support::AsyncRuntime& runtime, boost::asio::awaitable<T> task) {
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
        auto value = co_await std::move(inner);
        co_return std::optional<T>(std::move(value));
    };
    return std::move(*runtime.run(wrapped(std::move(task))));
}

class UpdateRelay : public ::testing::Test {
protected:
    explicit UpdateRelay(relay::RelayOptions options = {}) {
        options.update_dir = serve.path();
        auto started = relay::Relay::start(options);
        if (!started) throw std::runtime_error("the relay did not start: " + started.error());
        server = std::move(*started);
        check_settings.public_key = signer.public_key();
        // Generous on a loaded machine; the tests of the limits set short ones.
        check_settings.http.total_timeout = std::chrono::seconds(60);
        check_settings.http.environment = &environment;
    }

    std::string envelope(const std::string& payload) const {
        nlohmann::ordered_json body;
        body["payload"] = payload;
        body["signature"] = signer.sign(payload);
        return body.dump();
    }
    // update.json for the relay to serve.
    void publish(const std::string& payload) { write_file(serve / "update.json", envelope(payload)); }

    common::Result<std::optional<AvailableUpdate>> check(const std::string& relay_url) {
        CheckSettings settings = check_settings;
        return run_task(runtime, check_for_update(relay_url, std::move(settings)));
    }
    common::Result<std::optional<AvailableUpdate>> check() { return check(server->tunnel_url()); }

    test_support::TempDir serve;
    test_keys::Ed25519Signer signer;
    proxy_connect::test::FakeEnvironment environment;
    CheckSettings check_settings;
    std::unique_ptr<relay::Relay> server;
    test_support::AsyncRuntime runtime;
};

}  // namespace nimbra::updater::test
