// Ctrl+Alt+Del for a supporter: the worker asks the service, the service raises it when the
// machine's policy lets services do so.
#pragma once

#include "common/result.h"
#include "platform/machine_registry.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace nimbra::win_service {

// The service's user-defined control "generate Ctrl+Alt+Del".
inline constexpr std::uint32_t service_control_send_sas = 128;

// SoftwareSASGeneration from the machine registry; none when it is absent or unreadable.
std::optional<std::uint32_t> read_sas_policy(
    const std::filesystem::path& registry_file = platform::machine_registry_file());

// Whether the policy lets a service raise the sequence (1 or 3).
constexpr bool sas_policy_allows_services(std::optional<std::uint32_t> policy) {
    return policy && (*policy == 1 || *policy == 3);
}

// In the service's worker: checks that we are the worker and that the policy allows it, then
// hands the request to the service. Success means the service took it; the sequence itself
// follows within one pass of the service's loop. Blocks: call it on a blocking pool.
common::Result<void> request_sas();

}  // namespace nimbra::win_service
