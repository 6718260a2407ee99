// The state of the support client's service as the rest of the program sees it, and where
// the worker publishes its IPC endpoint.
#pragma once

#include "platform/service_manager.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace nimbra::win_service {

// The service's name in the service manager.
inline constexpr std::string_view service_name = "NimbraSupport";

enum class ServiceState : std::uint8_t { not_supported, not_installed, stopped, starting, running, stopping };

// The word that crosses to the page and into command answers: "running".
std::string_view service_state_word(ServiceState state);
// The same as JSON, a bare string: "\"running\"".
std::string service_state_json(ServiceState state);

// Asks the service manager; never fails and never waits much longer than a second.
ServiceState service_state();
// How a manager's answer maps onto the states: unreachable, unknown or not-found is
// not_installed; an unreadable state stopped; "activating" starting, except while the
// manager waits to restart a crashed service ("auto-restart"), which counts as stopped.
ServiceState service_state_from(const platform::ServiceUnitStatus& status);

// ipc.json in the service data folder.
std::filesystem::path ipc_endpoint_path();

}  // namespace nimbra::win_service
