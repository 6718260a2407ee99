#include "config/config.h"

#include "common/json_record.h"

#include <fmt/format.h>

namespace nimbra::config {

namespace json = common::json;

common::Result<ClientConfig> read_client_config(const json::Value& value) {
    // Every key has a default, in the object form and in the array form alike.
    ClientConfig c;
    json::Record r("ClientConfig");
    r.field("relay_url", c.relay_url, json::defaulted)
        .field("auto_accept", c.auto_accept, json::defaulted)
        .field("default_allow_control", c.default_allow_control, json::defaulted)
        .field("audio_enabled", c.audio_enabled, json::defaulted)
        .field("auto_update", c.auto_update, json::defaulted)
        .field("autostart", c.autostart, json::defaulted);
    return r.read(value, std::move(c));
}

common::Result<ClientConfig> read_client_config(std::string_view text) {
    auto tree = json::parse(text);
    if (!tree) return tree.error_value();
    return read_client_config(*tree);
}

std::string write_client_config(const ClientConfig& config, json::Layout layout) {
    std::string out;
    json::Writer(out, layout)
        .begin_object()
        .member("relay_url", config.relay_url)
        .member("auto_accept", config.auto_accept)
        .member("default_allow_control", config.default_allow_control)
        .member("audio_enabled", config.audio_enabled)
        .member("auto_update", config.auto_update)
        .member("autostart", config.autostart)
        .end_object();
    return out;
}

std::string client_config_json_body(const ClientConfig& config) {
    return write_client_config(config, json::Layout::compact);
}

std::string fmt_client_config(const ClientConfig& c) {
    return fmt::format(
        "ClientConfig {{ relay_url: {}, auto_accept: {}, default_allow_control: {}, audio_enabled: {}, "
        "auto_update: {}, autostart: {} }}",
        c.relay_url ? "Some(" + json::debug_quoted(*c.relay_url) + ")" : std::string("None"), c.auto_accept,
        c.default_allow_control, c.audio_enabled, c.auto_update, c.autostart);
}

}  // namespace nimbra::config
