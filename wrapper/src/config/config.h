// The support client's persistent settings: the record, its JSON forms, the user's and
// the service's files (starting with the user's session is platform/autostart.h).
#pragma once

#include "common/json.h"
#include "common/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::config {

struct ClientConfig {
    std::optional<std::string> relay_url;  // absent or blank: the caller's default relay
    bool auto_accept = false;
    bool default_allow_control = false;
    bool audio_enabled = true;
    bool auto_update = true;
    bool autostart = false;
    bool operator==(const ClientConfig&) const = default;
};

// From JSON text (exactly one value, only white space around it), or from a parsed value:
// an object with the six keys in any order (unknown keys skipped, a repeated key refused,
// missing ones at their defaults) or an array of up to six values in field order.
common::Result<ClientConfig> read_client_config(std::string_view text);
common::Result<ClientConfig> read_client_config(const common::json::Value& value);

// The pretty layout goes into the files, the compact one into messages and replies.
std::string write_client_config(const ClientConfig& config, common::json::Layout layout);
std::string client_config_json_body(const ClientConfig& config);
// ClientConfig { relay_url: Some("..."), auto_accept: false, ... }
std::string fmt_client_config(const ClientConfig& config);

// The user's config.json: "nimbra-support" in the user's configuration folder
// (XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config); none when neither is set.
std::optional<std::filesystem::path> user_config_path();
// service.json in the service data folder.
std::filesystem::path service_config_path();

// Loading never fails: anything amiss gives the default record. A process with the
// administrator's rights takes service.json only when the file and its folder belong to
// the administrator and nobody else may write them (a warning is logged otherwise), since
// the file decides where the process connects and whether it grants control unasked.
ClientConfig load_user_config();
ClientConfig load_service_config();
ClientConfig load_config_file(const std::filesystem::path& path);

common::Result<void> save_user_config(const ClientConfig& config);
common::Result<void> save_service_config(const ClientConfig& config);

}  // namespace nimbra::config
