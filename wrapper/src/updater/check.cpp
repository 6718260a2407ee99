#include "updater/check.h"

#include "common/text.h"
#include "updater/manifest.h"

namespace nimbra::updater {
namespace {

using common::make_error;

}  // namespace

AvailableUpdate clone_available_update(const AvailableUpdate& update) { return update; }

common::Result<net::Url> relay_http_base(std::string_view relay_url) {
    std::string_view text = common::trim_unicode_space(relay_url);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    auto url = net::parse_url(text);
    if (!url) return make_error("Ungültige Relay-URL", url.error());
    if (url->scheme == "ws") {
        if (!net::set_scheme(*url, "http")) return make_error("Relay-URL konnte nicht auf http normalisiert werden");
    } else if (url->scheme == "wss") {
        if (!net::set_scheme(*url, "https")) return make_error("Relay-URL konnte nicht auf https normalisiert werden");
    } else if (url->scheme != "http" && url->scheme != "https") {
        return make_error("Nicht unterstütztes Relay-Protokoll: " + url->scheme);
    }
    while (url->path.ends_with("/tunnel")) url->path.resize(url->path.size() - 7);
    if (url->path.empty()) url->path = "/";
    return url;
}

common::Result<std::string> resolve_download_url(std::string_view relay_url, std::string_view artifact_url) {
    auto base = relay_http_base(relay_url);
    if (!base) return base.error_value();
    std::string_view text = common::trim_unicode_space(artifact_url);
    if (text.starts_with('/') && !text.starts_with("//")) {
        auto joined = net::join_path_reference(*base, text);
        if (!joined) return make_error("Download-URL konnte nicht aufgelöst werden", joined.error());
        return joined->href();
    }
    auto parsed = net::parse_url(text);
    if (!parsed) return make_error("Ungültige Download-URL im Update-Manifest", parsed.error());
    if (!net::same_origin(*parsed, *base))
        return make_error("Download-URL im Manifest verweist auf einen fremden Host");
    return parsed->href();
}

boost::asio::awaitable<common::Result<std::optional<AvailableUpdate>>> check_for_update(std::string relay_url) {
    CheckSettings settings;
    auto result = co_await check_for_update(std::move(relay_url), std::move(settings));
    co_return result;
}

boost::asio::awaitable<common::Result<std::optional<AvailableUpdate>>> check_for_update(std::string relay_url,
                                                                                        CheckSettings settings) {
    using Found = std::optional<AvailableUpdate>;
    auto base = relay_http_base(relay_url);
    if (!base) co_return base.error_value();
    auto update_url = net::join_path_reference(*base, "/api/client/update");
    if (!update_url) co_return make_error("Update-URL konnte nicht erstellt werden", update_url.error());
    auto client = update_http_client(settings.http);
    if (!client) co_return client.error_value();

    const std::string target = update_url->href();
    auto response = co_await (*client)->get(target);
    if (!response) co_return make_error("Update-Server nicht erreichbar", response.error() + ": " + response.cause());
    const unsigned status = response->status();
    if (status == 404) co_return Found();
    if (status < 200 || status > 299)
        co_return make_error("Update-Abfrage fehlgeschlagen (HTTP " + status_text(status) + ")");

    std::string body;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) co_return make_error("Update-Manifest konnte nicht gelesen werden", chunk.cause());
        if (!*chunk) break;
        if (body.size() + (*chunk)->size() > max_manifest_body)
            co_return make_error("Update-Manifest konnte nicht gelesen werden",
                                 "the body is longer than " + std::to_string(max_manifest_body) + " bytes");
        body += **chunk;
    }

    auto manifest = verify_signed_manifest(body, settings.public_key);
    if (!manifest) co_return manifest.error_value();
    if (!is_newer_version(app_version, manifest->version)) co_return Found();
    auto artifact = manifest->artifacts.find(std::string(platform_key));
    if (artifact == manifest->artifacts.end()) co_return Found();
    auto url = resolve_download_url(relay_url, artifact->second.url);
    if (!url) co_return url.error_value();
    co_return Found(AvailableUpdate{
        .current_version = std::string(app_version),
        .version = manifest->version,
        .released_at = manifest->released_at,
        .notes = manifest->notes,
        .url = std::move(*url),
        .filename = artifact->second.filename,
        .sha256 = common::to_lower_ascii(artifact->second.sha256),
        .size = artifact->second.size,
    });
}

}  // namespace nimbra::updater
