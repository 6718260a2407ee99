#include "win_service/service_state.h"

#include "win_service/service_env.h"

#include <array>
#include <string>

namespace nimbra::win_service {

std::string_view service_state_word(ServiceState state) {
    static constexpr std::array<std::string_view, 6> words = {"not_supported", "not_installed", "stopped",
                                                              "starting",      "running",       "stopping"};
    return words[static_cast<std::size_t>(state)];
}

std::string service_state_json(ServiceState state) { return "\"" + std::string(service_state_word(state)) + "\""; }

ServiceState service_state_from(const platform::ServiceUnitStatus& status) {
    using Outcome = platform::ServiceUnitStatus::Outcome;
    switch (status.outcome) {
        case Outcome::unreachable:
        case Outcome::not_found:
            return ServiceState::not_installed;
        case Outcome::read_failed:
            return ServiceState::stopped;
        case Outcome::read:
            break;
    }
    const std::string_view active = status.active_state;
    if (active == "active" || active == "reloading") return ServiceState::running;
    if (active == "activating")
        return status.sub_state == "auto-restart" ? ServiceState::stopped : ServiceState::starting;
    if (active == "deactivating") return ServiceState::stopping;
    return ServiceState::stopped;
}

ServiceState service_state() { return service_state_from(platform::query_service_unit(service_name)); }

std::filesystem::path ipc_endpoint_path() { return service_data_dir() / "ipc.json"; }

}  // namespace nimbra::win_service
