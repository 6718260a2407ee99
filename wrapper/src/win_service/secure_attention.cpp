#include "win_service/secure_attention.h"

#include "platform/sas.h"
#include "win_service/service_control.h"
#include "win_service/service_env.h"
#include "win_service/service_state.h"

#include <fmt/format.h>

namespace nimbra::win_service {

std::optional<std::uint32_t> read_sas_policy(const std::filesystem::path& registry_file) {
    auto read = platform::read_machine_value(sas_policy_key, sas_policy_value, registry_file);
    if (read.outcome != platform::MachineValue::Outcome::found) return std::nullopt;
    return read.value;
}

common::Result<void> request_sas() {
    if (!is_local_system()) return common::make_error("Strg+Alt+Entf erfordert den aktiven Windows SYSTEM-Dienst.");
    const auto policy = read_sas_policy();
    if (!policy)
        return common::make_error(
            "Windows-Richtlinie SoftwareSASGeneration ist nicht aktiviert (erforderlich: 1 oder 3).");
    if (!sas_policy_allows_services(policy))
        return common::make_error(fmt::format(
            "Windows-Richtlinie SoftwareSASGeneration={} erlaubt Diensten kein Strg+Alt+Entf (erforderlich: 1 oder 3).",
            *policy));
    using Outcome = platform::ServiceControlSent::Outcome;
    const auto sent = platform::send_sas_control(service_name);
    switch (sent.outcome) {
        case Outcome::sent:
            return {};
        case Outcome::manager_unreachable:
            return common::make_error("Service Control Manager konnte nicht geöffnet werden.");
        case Outcome::service_unreachable:
            return common::make_error("Windows-Dienst NimbraSupport konnte für SAS nicht angesprochen werden.");
        case Outcome::failed:
            break;
    }
    return common::make_error(
        fmt::format("SAS-Steuerbefehl an Windows-Dienst fehlgeschlagen (Fehler {}).", sent.error));
}

}  // namespace nimbra::win_service
