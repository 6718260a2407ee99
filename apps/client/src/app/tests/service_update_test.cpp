// The service worker's own update flow with the real controller, our relay with a signed
// manifest, and the real swap of a service executable in a temporary program folder: the
// user log it writes, the session around the hand-over, and the restart it starts.
#include "app/service_update.h"
#include "app/tests/update_flow_fixture.h"
#include "updater/tests/ed25519_signer.h"
#include "support/build_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace nimbra::app {
namespace {

using namespace test::update_flow;

struct Entry {
    controller::LogLevel level;
    std::string summary;
    std::optional<std::string> detail;
    bool operator==(const Entry&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << static_cast<int>(e.level) << ' ' << e.summary << " / " << e.detail.value_or("(none)");
}

class ServiceUpdate : public test::UpdateFlowFixture {
protected:
    ServiceUpdate() {
        install_at(program_);
        check_.public_key = signer_.public_key();
        check_.http.environment = &environment_;
        check_.http.total_timeout = std::chrono::seconds(60);
    }

    // update.json offering `update` for this platform, signed with the test key.
    void offer(const AvailableUpdate& update) {
        nlohmann::ordered_json manifest;
        manifest["version"] = update.version;
        manifest["released_at"] = "2026-12-01";
        manifest["notes"] = update.notes;
        manifest["artifacts"][std::string(updater::platform_key)] = {{"filename", update.filename},
                                                                     {"url", "/downloads/pkg.zip"},
                                                                     {"sha256", update.sha256},
                                                                     {"size", update.size}};
        const std::string payload = manifest.dump();
        nlohmann::ordered_json envelope;
        envelope["payload"] = payload;
        envelope["signature"] = signer_.sign(payload);
        test::put_file(serve_.path() / "update.json", envelope.dump());
    }

    ServiceUpdateSettings settings(platform::SwapFiles& files) {
        ServiceUpdateSettings s;
        s.check =
            [this](std::string relay_url) -> boost::asio::awaitable<common::Result<std::optional<AvailableUpdate>>> {
            auto check = updater::check_for_update(std::move(relay_url), check_);
            auto found = co_await std::move(check);
            co_return found;
        };
        s.prepare = [this](AvailableUpdate update) -> boost::asio::awaitable<common::Result<updater::PreparedUpdate>> {
            auto prepare = updater::prepare_update(std::move(update), {}, download_);
            auto prepared = co_await std::move(prepare);
            co_return prepared;
        };
        s.replace = replace_at(program_, pool_, files);
        return s;
    }

    void update_service(platform::SwapFiles& files) {
        run(install_service_update(fs::path(PYLK_STAND_IN), runtime_.controller, settings(files)));
    }

    std::vector<Entry> entries() {
        std::vector<Entry> out;
        for (auto& e : logs()) out.push_back({e.level, e.summary, e.detail});
        std::reverse(out.begin(), out.end());  // oldest first
        return out;
    }

    Entry loading() const {
        return {controller::LogLevel::info, "Dienst-Update auf v0.6.0 wird geladen",
                "Quelle: " + relay_->http_url() + "/downloads/pkg.zip"};
    }

    updater::test_keys::Ed25519Signer signer_;
    updater::CheckSettings check_;
    fs::path program_ = install_root_.path() / "Program Files" / "Nimbra Support" / "Nimbra-Support.exe";
};

TEST_F(ServiceUpdate, NothingNewerIsOneInfoEntry) {
    start_quietly(false, relay_->tunnel_url());
    update_service(platform::real_swap_files());  // the relay has no update.json: 404
    EXPECT_EQ(entries(), (std::vector<Entry>{{controller::LogLevel::info, "Dienst ist bereits aktuell", {}}}));
    EXPECT_TRUE(session_running());
    EXPECT_TRUE(file_bytes(program_) == file_bytes(NIMBRA_SWAP_PROBE_OLD));
}

TEST_F(ServiceUpdate, AnUnreachableRelayIsOneWarning) {
    start_quietly(false, "ws://127.0.0.1:1/tunnel");
    update_service(platform::real_swap_files());
    EXPECT_EQ(entries(), (std::vector<Entry>{{controller::LogLevel::warn, "Dienst-Update-Pr\u00fcfung fehlgeschlagen",
                                              "Update-Server nicht erreichbar"}}));
    EXPECT_TRUE(session_running());
}

TEST_F(ServiceUpdate, ABadDigestLeavesNoFolderAndNeverStopsTheSession) {
    start_quietly(false, relay_->tunnel_url());
    auto update = publish_package();
    update.sha256 = std::string(64, '0');
    offer(update);
    update_service(platform::real_swap_files());
    EXPECT_EQ(entries(),
              (std::vector<Entry>{
                  loading(), {controller::LogLevel::error, "Dienst-Update auf v0.6.0 fehlgeschlagen", checksum_text}}));
    EXPECT_TRUE(update_folders().empty());
    EXPECT_TRUE(session_running());
    EXPECT_NE(runtime_.controller.snapshot().phase, controller::SessionPhase::stopped);
    EXPECT_TRUE(file_bytes(program_) == file_bytes(NIMBRA_SWAP_PROBE_OLD));
}

TEST_F(ServiceUpdate, SwapsTheServiceAndStartsItsRestart) {
    start_quietly(false, relay_->tunnel_url());
    offer(publish_package());
    update_service(platform::real_swap_files());
    EXPECT_EQ(entries(), std::vector<Entry>{loading()});
    EXPECT_FALSE(session_running());
    EXPECT_EQ(runtime_.controller.snapshot().phase, controller::SessionPhase::stopped);
    EXPECT_TRUE(file_bytes(program_) == file_bytes(NIMBRA_SWAP_PROBE_NEW));
    ASSERT_TRUE(test::eventually([] { return fs::exists(test::probe_record()); }));
    auto started = test::recorded_start();
    ASSERT_EQ(started.size(), 4u);
    EXPECT_EQ(started[0], "new");
    EXPECT_EQ(started[3], "--restart-service");
}

// A replacement that fails (the copy, or the restart, after which the new binary stays)
// logs the error and brings the session back, but only one that ran.
TEST_F(ServiceUpdate, AFailedReplacementBringsBackOnlyASessionThatRan) {
    struct Case {
        const char* step;
        std::string text;
        bool new_binary_stays;
    };
    const std::vector<Case> cases{
        {"stage:Nimbra-Support.exe.new", "Neues Dienst-Binary konnte nicht kopiert werden", false},
        {"spawn", "Dienst-Neustart konnte nicht gestartet werden", true},
    };
    offer(publish_package());
    for (const auto& c : cases) {
        for (bool session_ran : {true, false}) {
            SCOPED_TRACE(std::string(c.step) + (session_ran ? " with a session" : " without a session"));
            install_at(program_);
            if (session_ran) {
                start_quietly(true, relay_->tunnel_url());
            } else {
                // The worker's controller still knows the relay from its last session.
                start_quietly(false, relay_->tunnel_url());
                auto stop = boost::asio::co_spawn(
                    async_->context(), controller::stop_session_final(runtime_.controller), boost::asio::use_future);
                stop.get();
            }
            runtime_.controller.clear_logs();
            FaultySwapFiles files;
            files.fail(c.step, Fault::access_denied);
            update_service(files);
            std::vector<Entry> expected{
                loading(),
                {controller::LogLevel::error, "Dienst-Update v0.6.0 konnte nicht installiert werden", c.text}};
            if (session_ran)
                expected.push_back(
                    {controller::LogLevel::info, "Support-Dienst gestartet", "Relay: " + relay_->tunnel_url()});
            EXPECT_EQ(entries(), expected);
            EXPECT_TRUE(file_bytes(program_) ==
                        file_bytes(c.new_binary_stays ? NIMBRA_SWAP_PROBE_NEW : NIMBRA_SWAP_PROBE_OLD));
            EXPECT_EQ(session_running(), session_ran);
            if (session_ran) {
                auto snapshot = runtime_.controller.snapshot();
                EXPECT_EQ(snapshot.relay_url, relay_->tunnel_url());
                EXPECT_TRUE(snapshot.read_only);
                EXPECT_TRUE(snapshot.auto_accept);
                EXPECT_FALSE(snapshot.audio_enabled);
                auto stop = boost::asio::co_spawn(
                    async_->context(), controller::stop_session_final(runtime_.controller), boost::asio::use_future);
                stop.get();
            }
            updater::release_backup_locks();
        }
    }
}

}  // namespace
}  // namespace nimbra::app
