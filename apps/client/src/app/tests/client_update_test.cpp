// The window's own update flow with the recording shell, the real controller, our relay
// and the real swap in a temporary installation folder: what the page sees, what the user
// log says, the two flags, the session around the hand-over, and the new version started.
#include "app/client_update.h"
#include "app/tests/update_flow_fixture.h"
#include "updater/testing/faulty_swap_files.h"
#include "updater/tests/swap_probes.h"
#include "support/build_file.h"

#include <algorithm>

namespace nimbra::app {
namespace {

using namespace test::update_flow;
using swap_probes::names_in;

const std::string installation_failed = "Installation von v0.6.0 fehlgeschlagen";

// Passes every call to the real seam, except that copying (staging) or renaming (the swap
// after the stop) throws.
class ThrowingSwapFiles final : public FaultySwapFiles {
public:
    explicit ThrowingSwapFiles(bool in_swap) : in_swap_(in_swap) {}
    common::Result<void> stage_copy(const fs::path& source, const fs::path& staged, const CopyHook& hook) override {
        if (!in_swap_) throw std::runtime_error("Seam kaputt");
        return FaultySwapFiles::stage_copy(source, staged, hook);
    }
    common::Result<void> rename(const fs::path& from, const fs::path& to) override {
        if (in_swap_) throw std::runtime_error("Seam kaputt");
        return FaultySwapFiles::rename(from, to);
    }

private:
    bool in_swap_;
};

class ClientUpdate : public test::UpdateFlowFixture {
protected:
    ClientUpdate() { install_at(program_); }

    ClientUpdateServices services(platform::SwapFiles& files) {
        ClientUpdateServices s;
        s.prepare = [this](AvailableUpdate update, updater::ProgressCallback on_progress)
            -> boost::asio::awaitable<common::Result<updater::PreparedUpdate>> {
            auto prepare = updater::prepare_update(std::move(update), std::move(on_progress), download_);
            auto prepared = co_await std::move(prepare);
            co_return prepared;
        };
        s.stage = stage_on(pool_, files);
        s.apply = apply_on(pool_);
        s.device_id = [] { return std::string("device 0123"); };
        s.install_pylk_binary = [] { return std::optional<fs::path>(PYLK_STAND_IN); };
        return s;
    }

    common::Result<void> install(AvailableUpdate update, platform::SwapFiles& files) {
        return run(install_client_update(std::move(update), runtime_, &shell_, services(files)));
    }

    std::vector<UpdateState> published() {
        std::vector<UpdateState> out;
        for (auto& [name, payload] : shell_.events()) {
            if (name != "update-state") continue;
            UpdateState s;
            s.phase = UpdatePhase::idle;
            for (int p = 0; p <= static_cast<int>(UpdatePhase::error); ++p)
                if (update_phase_word(static_cast<UpdatePhase>(p)) == payload["phase"].get<std::string>())
                    s.phase = static_cast<UpdatePhase>(p);
            s.current_version = payload["current_version"];
            if (!payload["latest_version"].is_null()) s.latest_version = payload["latest_version"];
            if (!payload["notes"].is_null()) s.notes = payload["notes"];
            s.progress_percent = payload["progress_percent"];
            if (!payload["error"].is_null()) s.error = payload["error"];
            out.push_back(s);
        }
        return out;
    }

    static UpdateState state(UpdatePhase phase, std::uint8_t percent, std::optional<std::string> error = {},
                             std::optional<std::string> notes = "Neu") {
        return UpdateState{phase, "0.5.2", "0.6.0", std::move(notes), percent, std::move(error)};
    }

    // The downloading states end the list's first part; the rest must be `tail`.
    void expect_states(const std::vector<UpdateState>& tail, std::optional<std::string> notes = "Neu") {
        auto states = published();
        ASSERT_GE(states.size(), tail.size() + 1);
        EXPECT_EQ(states.front(), state(UpdatePhase::downloading, 0, {}, notes));
        std::size_t downloads = states.size() - tail.size();
        for (std::size_t i = 1; i < downloads; ++i) {
            EXPECT_EQ(states[i].phase, UpdatePhase::downloading) << i;
            EXPECT_LE(states[i - 1].progress_percent, states[i].progress_percent) << i;
            EXPECT_EQ(states[i].notes, notes);
        }
        EXPECT_EQ(std::vector<UpdateState>(states.begin() + downloads, states.end()), tail);
    }

    // A failed run: the text returned, both flags cleared, no exit, the error entry after
    // the start's, and the old program in place.
    // With `session_back`, the newest entry is the session's own of its new start.
    void expect_failed(const common::Result<void>& done, const std::string& text,
                       const std::string& summary = "Update auf v0.6.0 fehlgeschlagen", bool session_back = false) {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), text);
        EXPECT_FALSE(runtime_.update_running->load());
        EXPECT_FALSE(runtime_.exit_requested->load());
        EXPECT_TRUE(shell_.exits().empty());
        auto entries = logs();
        if (session_back) {
            ASSERT_FALSE(entries.empty());
            EXPECT_EQ(entries.front().summary, "Support-Dienst gestartet");
            entries.erase(entries.begin());
        }
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].level, controller::LogLevel::error);
        EXPECT_EQ(entries[0].summary, summary);
        EXPECT_EQ(entries[0].detail, std::optional<std::string>(text));
        EXPECT_EQ(entries[1].summary, "Update auf v0.6.0 gestartet");
        EXPECT_TRUE(file_bytes(program_) == file_bytes(NIMBRA_SWAP_PROBE_OLD));
    }

    fs::path program_ = install_root_.path() / "app" / "Nimbra-Support";
};

TEST_F(ClientUpdate, SwapsStartsTheNewVersionAndEndsTheApplication) {
    start_quietly(false);
    auto update = publish_package(" \n\t ");
    // The address's user name and password never reach the log.
    update.url.insert(update.url.find("127.0.0.1"), "anna:geheim@");
    auto done = install(update, platform::real_swap_files());
    ASSERT_TRUE(done) << done.error() << ": " << done.cause();

    // Blank notes are none in every state; downloading from 0 (perhaps twice) up to 100.
    expect_states({state(UpdatePhase::installing, 100, {}, std::nullopt)}, std::nullopt);
    auto states = published();
    EXPECT_EQ(states[states.size() - 2].progress_percent, 100);
    EXPECT_EQ(shell_.exits(), std::vector<int>{0});
    EXPECT_TRUE(runtime_.update_running->load());
    EXPECT_TRUE(runtime_.exit_requested->load());
    EXPECT_FALSE(session_running());

    auto entries = logs();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, controller::LogLevel::info);
    EXPECT_EQ(entries[0].summary, "Update auf v0.6.0 gestartet");
    ASSERT_TRUE(entries[0].detail);
    EXPECT_TRUE(entries[0].detail->starts_with("Quelle: http://***:***@127.0.0.1:")) << *entries[0].detail;
    EXPECT_EQ(entries[0].detail->find("geheim"), std::string::npos);

    EXPECT_TRUE(file_bytes(program_) == file_bytes(NIMBRA_SWAP_PROBE_NEW));
    EXPECT_EQ(file_bytes(program_.parent_path() / "pylk.exe"), new_server);
    EXPECT_TRUE(update_folders().empty());
    ASSERT_TRUE(test::eventually([] { return fs::exists(test::probe_record()); }));
    auto started = test::recorded_start();
    ASSERT_EQ(started.size(), 10u);
    EXPECT_EQ(started[0], "new");
    EXPECT_EQ(std::vector<std::string>(started.begin() + 3, started.end()),
              (std::vector<std::string>{"--relay", "wss://relay.invalid/support", "--device-id", "device 0123",
                                        "--just-updated", "0.6.0", "--control"}));
}

TEST_F(ClientUpdate, ASecondRunIsRefusedAndChangesNothing) {
    runtime_.update_running->store(true);
    auto done = install(publish_package(), platform::real_swap_files());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Update l\u00e4uft bereits.");
    EXPECT_TRUE(runtime_.update_running->load());
    EXPECT_FALSE(runtime_.exit_requested->load());
    EXPECT_TRUE(shell_.events().empty());
    EXPECT_TRUE(logs().empty());
    EXPECT_TRUE(relay_->update_api().requests().empty());
}

TEST_F(ClientUpdate, AReadOnlyProgramFolderFailsBeforeAnyDownload) {
    start_quietly(false);
    running_as("/proc/self/Nimbra-Support");
    auto done = install(publish_package(), platform::real_swap_files());
    const std::string text =
        "Installationsordner (/proc/self) ist schreibgesch\u00fctzt \u2013 bitte als Administrator starten oder "
        "manuell "
        "aktualisieren.";
    expect_failed(done, text);
    expect_states({state(UpdatePhase::error, 0, text)});
    EXPECT_TRUE(relay_->update_api().requests().empty());
    EXPECT_TRUE(update_folders().empty());
    EXPECT_TRUE(session_running());
}

TEST_F(ClientUpdate, AChecksumErrorNeverStopsTheSession) {
    start_quietly(false);
    auto update = publish_package();
    update.sha256 = std::string(64, '0');
    auto done = install(update, platform::real_swap_files());
    expect_failed(done, checksum_text);
    expect_states({state(UpdatePhase::error, 0, checksum_text)});
    EXPECT_TRUE(session_running());
}

// A failed swap puts the old program back, clears both flags and brings the session back
// with the settings it had, but only when one ran.
TEST_F(ClientUpdate, AFailedReplacementBringsBackOnlyASessionThatRan) {
    for (bool session_ran : {true, false}) {
        SCOPED_TRACE(session_ran);
        if (session_ran) start_quietly(true);
        FaultySwapFiles files;
        files.fail("aside:Nimbra-Support.old", Fault::access_denied);
        auto done = install(publish_package(), files);
        const std::string text = "Laufende Programmdatei konnte nicht verschoben werden";
        expect_failed(done, text, installation_failed, session_ran);
        expect_states({state(UpdatePhase::installing, 100), state(UpdatePhase::error, 0, text)});
        EXPECT_FALSE(fs::exists(test::probe_record()));

        EXPECT_EQ(session_running(), session_ran);
        if (session_ran) {
            auto snapshot = runtime_.controller.snapshot();
            EXPECT_EQ(snapshot.relay_url, "wss://relay.invalid/support");
            EXPECT_TRUE(snapshot.read_only);
            EXPECT_TRUE(snapshot.auto_accept);
            EXPECT_FALSE(snapshot.audio_enabled);
            auto stop = boost::asio::co_spawn(async_->context(), controller::stop_session_final(runtime_.controller),
                                              boost::asio::use_future);
            stop.get();
        }
        runtime_.controller.clear_logs();
        shell_.clear();
    }
}

// Thrown while staging, the session was never stopped; thrown in the swap after the stop,
// the session comes back.
TEST_F(ClientUpdate, AThrowingSeamIsAnInternalError) {
    for (bool in_swap : {false, true}) {
        SCOPED_TRACE(in_swap ? "in the swap" : "while staging");
        start_quietly(false);
        ThrowingSwapFiles files(in_swap);
        auto done = install(publish_package(), files);
        const std::string text = "Interner Update-Fehler: Seam kaputt";
        expect_failed(done, text, installation_failed, in_swap);
        expect_states({state(UpdatePhase::installing, 100), state(UpdatePhase::error, 0, text)});
        EXPECT_TRUE(session_running());
        EXPECT_EQ(names_in(program_.parent_path()), (std::set<std::string>{"Nimbra-Support", "pylk.exe"}));
        auto stop = boost::asio::co_spawn(async_->context(), controller::stop_session_final(runtime_.controller),
                                          boost::asio::use_future);
        stop.get();
        runtime_.controller.clear_logs();
        shell_.clear();
    }
}

// The new files are written while the session runs: a staging that fails (the disk full
// midway) stops nothing, and leaves the installation as it was, without a staged file.
TEST_F(ClientUpdate, AStagingFailureLeavesTheSessionRunningAndStopsNothing) {
    start_quietly(false);
    for (const char* rule : {"fail-bytes:Nimbra-Support.new:65536:no-space", "fail-bytes:pylk.exe.new:4:no-space"}) {
        SCOPED_TRACE(rule);
        FaultySwapFiles files;
        ASSERT_TRUE(files.add_rule(rule));
        auto done = install(publish_package(), files);
        const std::string text = std::string(rule).find("pylk") != std::string::npos
                                     ? "pylk.exe konnte nicht aktualisiert werden"
                                     : "Neue Programmdatei konnte nicht kopiert werden";
        expect_failed(done, text, installation_failed);
        expect_states({state(UpdatePhase::installing, 100), state(UpdatePhase::error, 0, text)});
        const auto steps = files.steps();
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "aside:Nimbra-Support.old"), 0);
        // The same session, never stopped and never started again (no entry of a new start).
        EXPECT_TRUE(session_running());
        EXPECT_NE(runtime_.controller.snapshot().phase, controller::SessionPhase::stopped);
        EXPECT_EQ(names_in(program_.parent_path()), (std::set<std::string>{"Nimbra-Support", "pylk.exe"}));
        EXPECT_EQ(file_bytes(program_.parent_path() / "pylk.exe"), old_server);
        EXPECT_FALSE(fs::exists(test::probe_record()));
        runtime_.controller.clear_logs();
        shell_.clear();
    }
}

}  // namespace
}  // namespace nimbra::app
