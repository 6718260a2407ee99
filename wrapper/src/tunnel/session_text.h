// The texts a registered connection shows: the supporters' address, the check that a
// session code may stand as the Support-ID, and the console banner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbra::tunnel {

// The supporter address: the relay's HTTP base reduced to scheme, host, port and path (no
// user name or password, no query or fragment), without trailing '/', then `viewer_path`.
std::string make_viewer_url(std::string_view relay_http_base, std::string_view viewer_path);

// Whether a relay's session code can be shown as the Support-ID: digits, in groups joined
// by single blanks or hyphens ("482915", "482 915 306", "123-456"), at most 16 characters.
// Anything else (words, a sentence, controls) would be read as the system's own message.
bool well_formed_session_code(std::string_view code);

// The console banner after a fresh registration.
void print_session_banner(std::string_view session_code, std::string_view viewer_url, bool read_only,
                          std::uint64_t ttl_secs);
// The same lines as text (what `print_session_banner` writes).
std::string session_banner_text(std::string_view session_code, std::string_view viewer_url, bool read_only,
                                std::uint64_t ttl_secs);

}  // namespace nimbra::tunnel
