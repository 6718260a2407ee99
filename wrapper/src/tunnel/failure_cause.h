// Why a relay connection could not be made, in the words the user reads in the log: the
// system's own text stays behind, in parentheses, for whoever looks further.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

namespace nimbra::tunnel {

// A failed name lookup of the relay (or proxy) host.
std::string resolve_failure_cause(const boost::system::error_code& ec);
// A failed TCP connection to a resolved address.
std::string connect_failure_cause(const boost::system::error_code& ec);
// A failed TLS handshake; `verify_error` is the certificate check's own text when the check
// failed, empty otherwise.
std::string tls_failure_cause(const boost::system::error_code& ec, std::string_view verify_error);
// A failed WebSocket upgrade over an open connection.
std::string upgrade_failure_cause(const boost::system::error_code& ec);

// The user-visible log's detail for a failed relay connection: the failure's message, and
// below it the cause when there is one; controls in either are shown as escapes.
std::string detail_with_cause(std::string_view message, std::string_view cause);

}  // namespace nimbra::tunnel
