#include "win_service/service_env.h"
#include "win_service/service_state.h"

#include "support/scoped_env.h"

#include <gtest/gtest.h>

namespace {

using nimbra::platform::ServiceUnitStatus;
using namespace nimbra::win_service;
using Outcome = ServiceUnitStatus::Outcome;

TEST(ServiceState, WhatTheManagerSaysMapsOntoTheSixStates) {
    struct Case {
        ServiceUnitStatus status;
        ServiceState state;
    };
    const Case cases[] = {
        {{Outcome::unreachable, "", "", ""}, ServiceState::not_installed},
        {{Outcome::not_found, "", "", "not-found"}, ServiceState::not_installed},
        {{Outcome::read_failed, "", "", ""}, ServiceState::stopped},
        {{Outcome::read, "active", "running", "loaded"}, ServiceState::running},
        {{Outcome::read, "active", "exited", "loaded"}, ServiceState::running},
        {{Outcome::read, "reloading", "reload", "loaded"}, ServiceState::running},
        {{Outcome::read, "activating", "start", "loaded"}, ServiceState::starting},
        {{Outcome::read, "activating", "start-pre", "loaded"}, ServiceState::starting},
        // The manager waiting to restart a crashed service: shown as stopped.
        {{Outcome::read, "activating", "auto-restart", "loaded"}, ServiceState::stopped},
        {{Outcome::read, "deactivating", "stop-sigterm", "loaded"}, ServiceState::stopping},
        {{Outcome::read, "inactive", "dead", "loaded"}, ServiceState::stopped},
        {{Outcome::read, "failed", "failed", "loaded"}, ServiceState::stopped},
        {{Outcome::read, "maintenance", "", "loaded"}, ServiceState::stopped},
        {{Outcome::read, "", "", "loaded"}, ServiceState::stopped},
    };
    for (const Case& c : cases)
        EXPECT_EQ(service_state_from(c.status), c.state) << c.status.active_state << "/" << c.status.sub_state;
}

TEST(ServiceState, WordsAndTheEndpointPath) {
    const std::pair<ServiceState, std::string> words[] = {{ServiceState::not_supported, "\"not_supported\""},
                                                          {ServiceState::not_installed, "\"not_installed\""},
                                                          {ServiceState::stopped, "\"stopped\""},
                                                          {ServiceState::starting, "\"starting\""},
                                                          {ServiceState::running, "\"running\""},
                                                          {ServiceState::stopping, "\"stopping\""}};
    for (const auto& [state, json] : words) EXPECT_EQ(service_state_json(state), json);
    ScopedDataFolder data("/srv/pd");
    EXPECT_EQ(ipc_endpoint_path(), std::filesystem::path("/srv/pd") / "nimbra-support" / "ipc.json");
}

#ifndef _WIN32  // Windows asks the machine's own manager, whose services the Windows tests install
TEST(ServiceState, NoBusMeansNotInstalled) {
    test_support::ScopedEnv env{{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/nimbra-no-bus"}}};
    EXPECT_EQ(service_state(), ServiceState::not_installed);
}
#endif

}  // namespace
