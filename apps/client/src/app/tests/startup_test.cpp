// What the window's start-up decides from the service state, the configuration file and the
// command line; and the tray's tooltip for each session state.
#include "app/app_runtime.h"

#include <gtest/gtest.h>

namespace nimbra::app {
namespace {

using config::ClientConfig;
using win_service::ServiceState;

struct Loaded {
    int user_loads = 0;
    int service_loads = 0;
};

StartupSources sources(ServiceState state, ClientConfig user, ClientConfig service, Loaded& loaded) {
    return StartupSources{
        [state] { return state; },
        [user, &loaded] {
            ++loaded.user_loads;
            return user;
        },
        [service, &loaded] {
            ++loaded.service_loads;
            return service;
        },
        [] { return std::string("https://resolved.example"); },
    };
}

TEST(StartupPlan, ModeAndConfigurationFileFollowTheServiceState) {
    ClientConfig user;
    user.relay_url = "https://user.example";
    ClientConfig service;
    service.relay_url = "https://service.example";
    struct Case {
        ServiceState state;
        bool control;
    };
    const Case cases[] = {
        {ServiceState::not_supported, false}, {ServiceState::not_installed, false}, {ServiceState::stopped, false},
        {ServiceState::starting, true},       {ServiceState::running, true},        {ServiceState::stopping, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(win_service::service_state_word(c.state)));
        Loaded loaded;
        auto plan = plan_startup(CliOptions{}, sources(c.state, user, service, loaded));
        EXPECT_EQ(plan.control_mode, c.control);
        EXPECT_EQ(plan.service_state, c.state);
        EXPECT_EQ(loaded.service_loads, c.control ? 1 : 0);
        EXPECT_EQ(loaded.user_loads, c.control ? 0 : 1);
        EXPECT_EQ(plan.relay_url, c.control ? "https://service.example" : "https://user.example");
        EXPECT_EQ(plan.config, c.control ? service : user);
    }
}

TEST(StartupPlan, CommandLineAgainstTheFile) {
    struct Case {
        std::string name;
        CliOptions options;
        ClientConfig file;
        std::string relay;
        bool read_only;
        ClientConfig config;
        bool auto_accept, audio;
    };
    ClientConfig plain;  // no relay, full control off, audio on
    ClientConfig with_relay = plain;
    with_relay.relay_url = "  https://file.example  ";
    ClientConfig blank_relay = plain;
    blank_relay.relay_url = " \t";
    ClientConfig allows = plain;
    allows.default_allow_control = true;
    allows.autostart = true;

    CliOptions read_only_and_control;
    read_only_and_control.allow_control = false;
    read_only_and_control.control = true;
    CliOptions control_alone;
    control_alone.control = true;
    CliOptions allow_control;
    allow_control.allow_control = true;
    CliOptions relay;
    relay.relay = "https://cli.example";
    CliOptions switches;
    switches.auto_accept = true;
    switches.audio = false;
    switches.auto_update = false;

    auto with = [](ClientConfig c, auto change) {
        change(c);
        return c;
    };
    const Case cases[] = {
        {"defaults", {}, plain, "https://resolved.example", true, plain, false, true},
        {"--read-only with --control", read_only_and_control, allows, "https://resolved.example", true,
         with(allows, [](ClientConfig& c) { c.default_allow_control = false; }), false, true},
        {"--control alone", control_alone, plain, "https://resolved.example", false, plain, false, true},
        {"--allow-control", allow_control, plain, "https://resolved.example", false,
         with(plain, [](ClientConfig& c) { c.default_allow_control = true; }), false, true},
        {"file allows control", {}, allows, "https://resolved.example", false, allows, false, true},
        {"file relay used untrimmed", {}, with_relay, "  https://file.example  ", true, with_relay, false, true},
        {"blank file relay", {}, blank_relay, "https://resolved.example", true, blank_relay, false, true},
        {"--relay over the file", relay, with_relay, "https://cli.example", true, with_relay, false, true},
        {"switches", switches, plain, "https://resolved.example", true,
         with(plain,
              [](ClientConfig& c) {
                  c.auto_accept = true;
                  c.audio_enabled = false;
                  c.auto_update = false;
              }),
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded loaded;
        auto plan = plan_startup(c.options, sources(ServiceState::not_installed, c.file, {}, loaded));
        EXPECT_EQ(plan.relay_url, c.relay);
        EXPECT_EQ(plan.read_only, c.read_only);
        EXPECT_EQ(plan.config, c.config);
        EXPECT_EQ(plan.auto_accept, c.auto_accept);
        EXPECT_EQ(plan.audio_enabled, c.audio);
    }
}

TEST(StartupPlan, JustUpdatedLogsOnceAndStartsInTheUpdatedState) {
    controller::ControllerEnvironment environment;
    environment.is_elevated = [] { return false; };
    environment.enumerate_displays = [] { return std::vector<controller::DisplayInfo>{}; };

    StartupPlan updated;
    updated.just_updated = "0.5.3";
    auto runtime = make_app_runtime(updated, controller::new_controller("https://r.example", true, environment));
    auto logs = runtime.controller.get_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].summary, "Erfolgreich auf v0.5.3 aktualisiert");
    EXPECT_EQ(logs[0].level, controller::LogLevel::info);
    EXPECT_FALSE(logs[0].detail.has_value());
    EXPECT_EQ(runtime.update_state->read(), just_updated_state("0.5.3"));

    StartupPlan plain;
    plain.control_mode = true;
    auto other = make_app_runtime(plain, controller::new_controller("https://r.example", true, environment));
    EXPECT_TRUE(other.controller.get_logs().empty());
    EXPECT_EQ(other.update_state->read(), idle_update_state());
    EXPECT_TRUE(other.control_mode->load());
    EXPECT_FALSE(other.exit_requested->load());
    EXPECT_FALSE(other.update_running->load());
}

TEST(StartupPlan, TheControllerFeedsTheUpdateTriggerQueueOfFourAndAFullQueueDrops) {
    controller::ControllerEnvironment environment;
    environment.is_elevated = [] { return false; };
    environment.enumerate_displays = [] { return std::vector<controller::DisplayInfo>{}; };
    auto assembled = assemble_app(StartupPlan{}, controller::new_controller("https://r.example", true, environment));
    for (int i = 0; i < 6; ++i) assembled.runtime.controller.trigger_update();
    int queued = 0;
    while (assembled.update_trigger.try_recv()) ++queued;
    EXPECT_EQ(queued, 4);
    assembled.runtime.controller.trigger_update();
    EXPECT_TRUE(assembled.update_trigger.try_recv().has_value());
}

TEST(TrayTitle, ByPhaseWithTheCodeOrADash) {
    using controller::SessionPhase;
    struct Case {
        SessionPhase phase;
        std::optional<std::string> code;
        std::uint64_t viewers;
        std::string title;
    };
    const Case cases[] = {
        {SessionPhase::starting_pylk, {}, 0, "Nimbra Support \u00b7 Verbinde\u2026"},
        {SessionPhase::connecting, "1", 0, "Nimbra Support \u00b7 Verbinde\u2026"},
        {SessionPhase::connected, "123-456", 0, "Nimbra Support \u00b7 Bereit \u00b7 Code 123-456"},
        {SessionPhase::connected, {}, 0, "Nimbra Support \u00b7 Bereit \u00b7 Code \u2014"},
        {SessionPhase::connected, "123-456", 2, "Nimbra Support \u00b7 Supporter verbunden \u00b7 Code 123-456"},
        {SessionPhase::connected, {}, 1, "Nimbra Support \u00b7 Supporter verbunden \u00b7 Code \u2014"},
        {SessionPhase::reconnecting, "9", 1, "Nimbra Support \u00b7 Verbindung wird wiederhergestellt\u2026"},
        {SessionPhase::error, {}, 0, "Nimbra Support \u00b7 Fehler"},
        {SessionPhase::idle, {}, 0, "Nimbra Support \u00b7 Getrennt"},
        {SessionPhase::stopped, "5", 3, "Nimbra Support \u00b7 Getrennt"},
    };
    for (const auto& c : cases) {
        controller::SessionSnapshot snapshot;
        snapshot.phase = c.phase;
        snapshot.session_code = c.code;
        snapshot.active_viewers = c.viewers;
        EXPECT_EQ(tray_title(snapshot), c.title);
    }
    // The separators are the single characters, byte for byte.
    EXPECT_EQ(tray_title({}), "Nimbra Support \xc2\xb7 Getrennt");
}

}  // namespace
}  // namespace nimbra::app
