#include "tunnel/failure_cause.h"

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <gtest/gtest.h>

namespace nimbra::tunnel {
namespace {

namespace asio_error = boost::asio::error;

// What the user reads for each way a connection fails; the system's text stays behind it.
TEST(FailureCause, SaysInGermanWhyAndKeepsTheSystemsText) {
    using boost::system::error_code;
    struct Case {
        const char* name;
        std::string cause;
        std::string german;
        error_code ec;
    };
    const error_code not_found = asio_error::host_not_found;
    const error_code try_again = asio_error::host_not_found_try_again;
    const error_code refused = asio_error::connection_refused;
    const error_code unreachable = asio_error::network_unreachable;
    const error_code no_route = asio_error::host_unreachable;
    const error_code timed_out = asio_error::timed_out;
    const error_code reset = asio_error::connection_reset;
    const error_code declined = boost::beast::websocket::error::upgrade_declined;
    const error_code closed = asio_error::eof;
    const Case cases[] = {
        {"name not found", resolve_failure_cause(not_found), "Servername nicht gefunden", not_found},
        {"no name service", resolve_failure_cause(try_again),
         "Servername nicht auflösbar – Netzwerk oder Namensdienst nicht erreichbar", try_again},
        {"refused", connect_failure_cause(refused), "Verbindung abgelehnt – unter dieser Adresse antwortet kein Server",
         refused},
        {"no network", connect_failure_cause(unreachable), "Server nicht erreichbar – kein Netzwerkweg dorthin",
         unreachable},
        {"no route", connect_failure_cause(no_route), "Server nicht erreichbar – kein Netzwerkweg dorthin", no_route},
        {"timed out", connect_failure_cause(timed_out), "Zeitüberschreitung beim Verbindungsaufbau", timed_out},
        {"another connect failure", connect_failure_cause(reset), "Verbindung fehlgeschlagen", reset},
        {"a TLS failure that is not the certificate", tls_failure_cause(reset, ""),
         "Verschlüsselte Verbindung (TLS) fehlgeschlagen", reset},
        {"no relay", upgrade_failure_cause(declined), "Der Server unter dieser Adresse ist kein Support-Relay",
         declined},
        {"another upgrade failure", upgrade_failure_cause(closed), "Anmeldung beim Support-Relay fehlgeschlagen",
         closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.cause, c.german + " (" + c.ec.message() + ")");
    }
    EXPECT_EQ(tls_failure_cause(reset, "certificate has expired"),
              "Zertifikat des Servers nicht vertrauenswürdig (" + reset.message() + ": certificate has expired)");
}

TEST(FailureCause, TheDetailPutsTheCauseBelowTheMessage) {
    EXPECT_EQ(detail_with_cause("failed to connect to relay wss://r/tunnel", "Servername nicht gefunden (x)"),
              "failed to connect to relay wss://r/tunnel\nUrsache: Servername nicht gefunden (x)");
    EXPECT_EQ(detail_with_cause("relay closed connection before registration", ""),
              "relay closed connection before registration");
}

}  // namespace
}  // namespace nimbra::tunnel
