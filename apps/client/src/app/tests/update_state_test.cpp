// The update state's JSON form in every phase, and which notices a dismissal clears.
#include "app/tests/recording_shell.h"
#include "app/update_state.h"

#include <gtest/gtest.h>

namespace nimbra::app {
namespace {

TEST(UpdateState, JsonCarriesEveryKeyInOrderWithNullsForAbsentValues) {
    struct Case {
        UpdateState state;
        std::string json;
    };
    const Case cases[] = {
        {{UpdatePhase::idle, "0.5.2", {}, {}, 0, {}},
         R"({"phase":"idle","current_version":"0.5.2","latest_version":null,"notes":null,"progress_percent":0,"error":null})"},
        {{UpdatePhase::checking, "0.5.2", {}, {}, 0, {}},
         R"({"phase":"checking","current_version":"0.5.2","latest_version":null,"notes":null,"progress_percent":0,"error":null})"},
        {{UpdatePhase::up_to_date, "0.5.2", {}, {}, 0, {}},
         R"({"phase":"up_to_date","current_version":"0.5.2","latest_version":null,"notes":null,"progress_percent":0,"error":null})"},
        {{UpdatePhase::available, "0.5.2", "0.6.0", "Neu: \"Chat\"\n", 0, {}},
         R"({"phase":"available","current_version":"0.5.2","latest_version":"0.6.0","notes":"Neu: \"Chat\"\n","progress_percent":0,"error":null})"},
        {{UpdatePhase::downloading, "0.5.2", "0.6.0", {}, 42, {}},
         R"({"phase":"downloading","current_version":"0.5.2","latest_version":"0.6.0","notes":null,"progress_percent":42,"error":null})"},
        {{UpdatePhase::installing, "0.5.2", "0.6.0", "n", 100, {}},
         R"({"phase":"installing","current_version":"0.5.2","latest_version":"0.6.0","notes":"n","progress_percent":100,"error":null})"},
        {{UpdatePhase::updated, "0.5.2", "0.5.2", {}, 100, {}},
         R"({"phase":"updated","current_version":"0.5.2","latest_version":"0.5.2","notes":null,"progress_percent":100,"error":null})"},
        {{UpdatePhase::error, "0.5.2", "0.6.0", {}, 0, "Update-Server nicht erreichbar"},
         R"({"phase":"error","current_version":"0.5.2","latest_version":"0.6.0","notes":null,"progress_percent":0,"error":"Update-Server nicht erreichbar"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(update_state_json(c.state), c.json);
}

TEST(UpdateState, InitialStatesCarryThisProgramsVersion) {
    EXPECT_EQ(
        update_state_json(idle_update_state()),
        R"({"phase":"idle","current_version":"0.5.2","latest_version":null,"notes":null,"progress_percent":0,"error":null})");
    EXPECT_EQ(
        update_state_json(just_updated_state("0.5.3")),
        R"({"phase":"updated","current_version":"0.5.2","latest_version":"0.5.3","notes":null,"progress_percent":100,"error":null})");
}

TEST(UpdateState, DismissClearsOnlyFinishedNoticesAndTellsThePage) {
    struct Case {
        UpdatePhase phase;
        bool cleared;
    };
    const Case cases[] = {
        {UpdatePhase::idle, false},      {UpdatePhase::checking, false},    {UpdatePhase::up_to_date, true},
        {UpdatePhase::available, false}, {UpdatePhase::downloading, false}, {UpdatePhase::installing, false},
        {UpdatePhase::updated, true},    {UpdatePhase::error, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(update_phase_word(c.phase)));
        UpdateState before{c.phase, "0.5.2", "0.6.0", "notes", 37, {}};
        if (c.phase == UpdatePhase::error) before.error = "kaputt";
        UpdateStateHolder holder(before);
        test::RecordingShell shell;
        auto after = dismiss_update_notice(holder, &shell);
        EXPECT_EQ(after, c.cleared ? idle_update_state() : before);
        EXPECT_EQ(holder.read(), after);
        auto events = shell.events();
        if (c.cleared) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].first, "update-state");
            EXPECT_EQ(events[0].second, nlohmann::json::parse(update_state_json(idle_update_state())));
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
}

// A listener that reads the state back while it is told of a change must not wait on the
// holder's lock: emit happens after the store has let go of it.
class ReadingShell final : public shell::Shell {
public:
    explicit ReadingShell(UpdateStateHolder& holder) : holder_(holder) {}
    void emit(std::string_view, const nlohmann::json&) override { seen.push_back(holder_.read()); }
    void request_exit(int) override {}
    void show_window(std::string_view) override {}
    void set_tray_tooltip(std::string) override {}
    void post(std::function<void()> task) override { task(); }
    common::Result<void> create_tray(const shell::TraySpec&) override { return {}; }
    std::vector<UpdateState> seen;

private:
    UpdateStateHolder& holder_;
};

TEST(UpdateState, EmitStoresFirstAndReleasesTheLockBeforeTellingThePage) {
    UpdateStateHolder holder(idle_update_state());
    ReadingShell shell(holder);
    UpdateState next{UpdatePhase::downloading, "0.5.2", "0.6.0", {}, 5, {}};
    emit_update_state(holder, &shell, next);
    ASSERT_EQ(shell.seen.size(), 1u);
    EXPECT_EQ(shell.seen[0], next);
}

}  // namespace
}  // namespace nimbra::app
