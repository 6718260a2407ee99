#include "app/relay.h"

#include "common/text.h"

#include <cstdlib>

#ifndef NIMBRA_DEFAULT_RELAY
#error "the build names the default relay (NIMBRA_DEFAULT_RELAY)"
#endif

namespace nimbra::app {
namespace {

bool blank(std::string_view text) { return common::trim_unicode_space(text).empty(); }

}  // namespace

std::string_view built_in_relay_url() { return NIMBRA_DEFAULT_RELAY; }

std::string resolve_relay_url(const std::optional<std::string>& variable) {
    if (variable && common::is_valid_utf8(*variable) && !blank(*variable)) return *variable;
    return std::string(built_in_relay_url());
}

std::string resolve_relay_url() {
    const char* value = std::getenv("PYLK_SUPPORT_RELAY");
    return resolve_relay_url(value ? std::optional<std::string>(value) : std::nullopt);
}

std::vector<std::string> build_service_args(const config::ClientConfig& config, std::string_view fallback_relay) {
    std::vector<std::string> args;
    std::string relay(fallback_relay);
    if (config.relay_url && !blank(*config.relay_url)) relay = common::trim_unicode_space(*config.relay_url);
    if (!relay.empty()) {
        args.emplace_back("--relay");
        args.push_back(std::move(relay));
    }
    args.emplace_back(config.auto_accept ? "--auto-accept" : "--no-auto-accept");
    args.emplace_back(config.default_allow_control ? "--allow-control" : "--read-only");
    args.emplace_back(config.audio_enabled ? "--audio" : "--no-audio");
    args.emplace_back(config.auto_update ? "--auto-update" : "--no-auto-update");
    return args;
}

config::ClientConfig install_service_config(const CliOptions& options, config::ClientConfig loaded,
                                            const std::function<std::string()>& resolve) {
    if (options.relay) loaded.relay_url = options.relay;
    else if (!loaded.relay_url || blank(*loaded.relay_url)) loaded.relay_url = resolve();
    if (options.auto_accept) loaded.auto_accept = *options.auto_accept;
    if (options.allow_control) loaded.default_allow_control = *options.allow_control;
    if (options.audio) loaded.audio_enabled = *options.audio;
    if (options.auto_update) loaded.auto_update = *options.auto_update;
    loaded.autostart = false;
    return loaded;
}

}  // namespace nimbra::app
