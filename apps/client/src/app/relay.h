// Where the support client connects when nothing names a relay, and how a configuration
// travels on the command line of an elevated --install-service run.
#pragma once

#include "app/cli.h"
#include "config/config.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::app {

// The relay this build connects to when nothing else names one (set when configuring
// the build with -DNIMBRA_DEFAULT_RELAY=...).
std::string_view built_in_relay_url();

// PYLK_SUPPORT_RELAY as it stands when it is text and not blank, else the built-in relay.
std::string resolve_relay_url();
// The same rule over a given value of the variable (absent: unset).
std::string resolve_relay_url(const std::optional<std::string>& variable);

// "--relay" and the configuration's relay trimmed (else `fallback_relay` as given; nothing
// when that is empty), then the four switches, always written out.
std::vector<std::string> build_service_args(const config::ClientConfig& config, std::string_view fallback_relay);

// The configuration an --install-service run stores for the service: the user's loaded
// configuration, its relay replaced by the command line's (or, when it has none that is
// not blank, by `resolve`), the four switches by those given, autostart off.
config::ClientConfig install_service_config(const CliOptions& options, config::ClientConfig loaded,
                                            const std::function<std::string()>& resolve);

}  // namespace nimbra::app
