#include "tunnel/session_text.h"

#include "common/text.h"
#include "net/url.h"

#include <fmt/format.h>

#include <cstdio>

namespace nimbra::tunnel {

std::string make_viewer_url(std::string_view relay_http_base, std::string_view viewer_path) {
    std::string base;
    auto url = net::parse_url(relay_http_base);
    if (url) {
        base = url->scheme + "://" + url->host;
        if (url->port) base += ":" + std::to_string(*url->port);
        base += url->path;
    } else {
        // Text that does not parse still loses its query, fragment and user info.
        base = std::string(relay_http_base.substr(0, relay_http_base.find_first_of("?#")));
        const auto authority = base.find("://");
        if (authority != std::string::npos) {
            const auto host = authority + 3;
            const auto end = base.find('/', host);
            const auto at = base.rfind('@', end == std::string::npos ? std::string::npos : end);
            if (at != std::string::npos && at >= host) base.erase(host, at + 1 - host);
        }
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    base += viewer_path;
    return base;
}

bool well_formed_session_code(std::string_view code) {
    constexpr std::size_t longest = 16;
    if (code.empty() || code.size() > longest) return false;
    bool after_digit = false;
    for (char c : code) {
        if (c >= '0' && c <= '9') {
            after_digit = true;
        } else if ((c == ' ' || c == '-') && after_digit) {
            after_digit = false;
        } else {
            return false;
        }
    }
    return after_digit;
}

std::string session_banner_text(std::string_view session_code, std::string_view viewer_url, bool read_only,
                                std::uint64_t ttl_secs) {
    const std::string equals(60, '=');
    const std::string dashes(60, '-');
    std::string out;
    out += "\n";
    out += equals + "\n";
    out += "  Pylk Remote Support aktiv\n";
    out += dashes + "\n";
    out += fmt::format("  Session-Code : {}\n", session_code);
    out += fmt::format("  Modus        : {}\n",
                       read_only ? "Nur Ansicht (--read-only)" : "Volle Steuerung (Maus & Tastatur)");
    out += fmt::format("  G\xC3\xBCltigkeit   : {} min\n", ttl_secs / 60);
    out += fmt::format("  Supporter-URL: {}\n", viewer_url);
    out += dashes + "\n";
    out += "  Beenden mit Ctrl+C (beendet lokalen pylk-Prozess sofort).\n";
    out += equals + "\n";
    out += "\n";
    return out;
}

void print_session_banner(std::string_view session_code, std::string_view viewer_url, bool read_only,
                          std::uint64_t ttl_secs) {
    // The address ends in the relay's path: on a terminal it stays text.
    const std::string text =
        session_banner_text(session_code, common::escape_controls(viewer_url), read_only, ttl_secs);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace nimbra::tunnel
