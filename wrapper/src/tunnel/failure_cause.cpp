#include "tunnel/failure_cause.h"

#include "common/text.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <fmt/format.h>

namespace nimbra::tunnel {

namespace {

namespace asio_error = boost::asio::error;

std::string with_system_text(std::string_view german, const boost::system::error_code& ec) {
    return fmt::format("{} ({})", german, ec.message());
}

}  // namespace

std::string resolve_failure_cause(const boost::system::error_code& ec) {
    if (ec == asio_error::host_not_found) return with_system_text("Servername nicht gefunden", ec);
    if (ec == asio_error::host_not_found_try_again)
        return with_system_text("Servername nicht auflösbar – Netzwerk oder Namensdienst nicht erreichbar", ec);
    return with_system_text("Servername nicht auflösbar", ec);
}

std::string connect_failure_cause(const boost::system::error_code& ec) {
    if (ec == asio_error::connection_refused)
        return with_system_text("Verbindung abgelehnt – unter dieser Adresse antwortet kein Server", ec);
    if (ec == asio_error::network_unreachable || ec == asio_error::host_unreachable)
        return with_system_text("Server nicht erreichbar – kein Netzwerkweg dorthin", ec);
    if (ec == asio_error::timed_out) return with_system_text("Zeitüberschreitung beim Verbindungsaufbau", ec);
    return with_system_text("Verbindung fehlgeschlagen", ec);
}

std::string tls_failure_cause(const boost::system::error_code& ec, std::string_view verify_error) {
    if (!verify_error.empty())
        return fmt::format("Zertifikat des Servers nicht vertrauenswürdig ({}: {})", ec.message(), verify_error);
    return with_system_text("Verschlüsselte Verbindung (TLS) fehlgeschlagen", ec);
}

std::string upgrade_failure_cause(const boost::system::error_code& ec) {
    if (ec == boost::beast::websocket::error::upgrade_declined || ec == boost::beast::http::error::bad_version ||
        ec == boost::beast::http::error::bad_status)
        return with_system_text("Der Server unter dieser Adresse ist kein Support-Relay", ec);
    return with_system_text("Anmeldung beim Support-Relay fehlgeschlagen", ec);
}

std::string detail_with_cause(std::string_view message, std::string_view cause) {
    // The message may quote the relay (a refused registration, an unexpected reply): its
    // line breaks are shown, never kept, so the one below is the only "Ursache:" line.
    if (cause.empty()) return common::escape_controls(message);
    return fmt::format("{}\nUrsache: {}", common::escape_controls(message), common::escape_controls(cause));
}

}  // namespace nimbra::tunnel
