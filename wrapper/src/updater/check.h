// The update check against the relay: the relay's HTTP base, the signed manifest fetched
// from "/api/client/update", the version and platform rules, and the package's address,
// which may only lie at the relay's own scheme, host and port.
//
//   auto found = co_await check_for_update(relay_url);
//   if (!found) show(found.error());          // the message alone
//   else if (*found) pending = clone_available_update(**found);
#pragma once

#include "common/result.h"
#include "net/url.h"
#include "updater/http_client.h"
#include "updater/manifest.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::updater {

struct AvailableUpdate {
    std::string current_version;
    std::string version;  // the manifest's, unchanged
    std::string released_at;
    std::string notes;
    std::string url;  // absolute, at the relay's origin
    std::string filename;
    std::string sha256;  // the manifest's with A-Z lowered, nothing else changed
    std::uint64_t size = 0;
    friend bool operator==(const AvailableUpdate&, const AvailableUpdate&) = default;
};

AvailableUpdate clone_available_update(const AvailableUpdate& update);

// The largest manifest body read; a longer one is "Update-Manifest konnte nicht gelesen
// werden" (a relay must not be able to fill the memory).
inline constexpr std::size_t max_manifest_body = 1024 * 1024;

inline constexpr std::chrono::seconds check_timeout{12};

// "wss://h/tunnel" → "https://h/": ws/wss become http/https, trailing "/" and "/tunnel"
// endings go.
common::Result<net::Url> relay_http_base(std::string_view relay_url);

// The artifact's `url` as an absolute URL at the relay's origin: a path beginning with one
// "/" joined to the relay's base, or an absolute URL of the same scheme, host and port.
common::Result<std::string> resolve_download_url(std::string_view relay_url, std::string_view artifact_url);

// What a check may be given besides the relay URL; the defaults are the product's.
struct CheckSettings {
    HttpClientSettings http = settings_with_timeout(check_timeout);
    std::string public_key{update_public_key()};
};

// The newer update for this platform, nothing when there is none, or the failure.
boost::asio::awaitable<common::Result<std::optional<AvailableUpdate>>> check_for_update(std::string relay_url);
boost::asio::awaitable<common::Result<std::optional<AvailableUpdate>>> check_for_update(std::string relay_url,
                                                                                        CheckSettings settings);

}  // namespace nimbra::updater
