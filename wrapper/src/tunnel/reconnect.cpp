// The reconnect loop's steps that do not depend on the clocks: the URLs, the announcement of
// an attempt and what each outcome shows.
#include "tunnel/reconnect.h"

#include "tunnel/log.h"
#include "net/url.h"
#include "tunnel/failure_cause.h"
#include "common/text.h"

#include <fmt/format.h>

#include <cstdio>
#include <algorithm>

namespace nimbra::tunnel {

namespace {

constexpr std::string_view tunnel_suffix = "/tunnel";

bool ends_with_tunnel(std::string_view path) { return path.ends_with(tunnel_suffix); }

struct SchemePair {
    std::string_view relay;
    std::string_view tunnel;
    std::string_view http;
};

constexpr SchemePair scheme_table[] = {
    {"http", "ws", "http"},
    {"https", "wss", "https"},
    {"ws", "ws", "http"},
    {"wss", "wss", "https"},
};

std::string with_scheme(net::Url url, std::string_view scheme, std::string path) {
    url.scheme = std::string(scheme);
    if (url.port && url.port == net::known_default_port(scheme)) url.port.reset();
    url.path = std::move(path);
    return url.href();
}

std::string tunnel_path(std::string_view path) {
    if (ends_with_tunnel(path)) return std::string(path);
    while (path.ends_with('/')) path.remove_suffix(1);
    return std::string(path) + std::string(tunnel_suffix);
}

std::string http_base_path(std::string_view path) {
    if (!ends_with_tunnel(path)) return std::string(path);
    while (ends_with_tunnel(path)) path.remove_suffix(tunnel_suffix.size());
    return path.empty() ? std::string("/") : std::string(path);
}

const char* const relay_interrupted = "Verbindung zum Support-Server unterbrochen";
const char* const relay_ended = "Verbindung vom Server beendet";

void call_on_log(const TunnelConfig& config, std::string summary, std::string detail) {
    if (config.on_log) (*config.on_log)(LogLevel::warn, std::move(summary), std::move(detail));
}

}  // namespace

std::string relay_url_for_display(std::string_view text) {
    if (net::parse_url(text)) return net::redact_credentials(text);
    // Text that is no URL may still carry credentials: whatever stands between "://" and
    // the last '@' is hidden.
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return std::string(text);
    const std::size_t start = scheme_end + 3;
    const auto at = text.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(text);
    const std::string_view userinfo = text.substr(start, at - start);
    const std::string_view hidden = userinfo.find(':') == std::string_view::npos ? "***" : "***:***";
    return std::string(text.substr(0, start)) + std::string(hidden) + std::string(text.substr(at));
}

common::Result<TunnelUrls> tunnel_url(std::string_view relay_url) {
    auto parsed = net::parse_url(relay_url);
    if (!parsed)
        return common::make_error(
            fmt::format("invalid --relay url: {}", relay_url_for_display(relay_url)),
            fmt::format("Keine gültige Adresse, erwartet wird etwa https://relay.example ({})", parsed.error()));
    const net::Url& url = *parsed;
    for (const auto& schemes : scheme_table) {
        if (url.scheme != schemes.relay) continue;
        return TunnelUrls{with_scheme(url, schemes.tunnel, tunnel_path(url.path)),
                          with_scheme(url, schemes.http, http_base_path(url.path))};
    }
    return common::make_error(
        fmt::format("unsupported relay scheme: {}", url.scheme),
        fmt::format("Adresse wird nicht unterstützt: {}: – möglich sind http, https, ws und wss", url.scheme));
}

namespace reconnect_detail {

bool stop_seen(async::WatchReceiver<StopReason>& stop_rx) {
    if (stop_rx.borrow_and_update() != StopReason::running) return true;
    return stop_rx.senders_gone();
}

void announce_attempt(const std::string& tunnel_url, const ReconnectIdentity& identity,
                      const std::shared_ptr<TunnelListener>& listener) {
    if (listener) listener->connecting(identity.session_id.has_value());
    log()->info("connecting outbound tunnel to relay relay={}", relay_url_for_display(tunnel_url));
}

bool act_on_outcome(const common::Result<SessionEnd>& outcome, const TunnelConfig& config,
                    const std::shared_ptr<TunnelListener>& listener, std::chrono::seconds& backoff) {
    if (!outcome) {
        log()->warn("tunnel error; reconnecting err={} retry_secs={}", outcome.error(), backoff.count());
        call_on_log(config, relay_interrupted, detail_with_cause(outcome.error(), outcome.cause()));
        if (listener) listener->mark_reconnecting();
        return false;
    }
    const SessionEnd& end = *outcome;
    if (std::holds_alternative<SessionClosed>(end)) {
        backoff = first_backoff;
        log()->warn("tunnel connection closed; attempting reconnect");
        if (listener) listener->connection_closed();
        return false;
    }
    if (const auto* terminated = std::get_if<SessionTerminated>(&end)) {
        // The relay's own words: shown as one line, so they cannot pose as a line of ours
        // (an "Ursache:" below them, a status line) nor reach the terminal as a command.
        const std::string reason = common::escape_controls(terminated->reason);
        if (config.console) {
            const std::string line = fmt::format("\nSession wurde vom Relay beendet: {}\n", reason);
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
        call_on_log(config, relay_ended, reason);
        if (listener) listener->mark_ended_by_relay();
        return true;
    }
    if (listener) listener->stopped();
    return true;
}

std::chrono::seconds next_backoff(std::chrono::seconds backoff) { return std::min(backoff * 2, longest_backoff); }

}  // namespace reconnect_detail

}  // namespace nimbra::tunnel
