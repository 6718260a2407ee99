// The pieces of the supporters' side of our relay that need no connection: where a request
// goes, what it asks, the admission cookie, and how the PC's answers are read.
#pragma once

#include "tunnel/streams.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::relay {

// "/s/<code>/rest?query": the code and what the PC is asked for ("/rest?query"). A target
// "/s/<code>" or "/s/<code>?q" lacks the slash that relative links of the PC's pages need:
// the relay sends the browser there first (`needs_slash`).
struct SupporterTarget {
    std::string code;
    std::string path_and_query;  // always starting with '/'
    bool needs_slash = false;
};
std::optional<SupporterTarget> parse_supporter_target(std::string_view target);

// The value of `name` in the target's query, percent-decoded ('+' as a blank) and made
// valid UTF-8; nothing when absent.
std::optional<std::string> query_value(std::string_view target, std::string_view name);

inline constexpr std::string_view admission_cookie = "nimbra_relay_admission";
// The admission cookie's value from every Cookie header; empty when there is none.
std::string admission_cookie_of(const boost::beast::http::fields& headers);

// The values of every Sec-WebSocket-Protocol header, split at commas, blanks trimmed.
std::vector<std::string> requested_subprotocols(const boost::beast::http::fields& headers);

// Header names the relay never copies from a PC's answer: it frames the answer itself.
bool is_hop_by_hop(std::string_view name);

// Whether a close frame may carry `code` (RFC 6455 section 7.4): 1000-1003, 1007-1014 and
// 3000-4999. Any other code from the PC becomes a close without a code.
bool may_carry_close_code(std::uint16_t code);

// The PC's answers, as the relay reads them: nothing when the payload is not the record.
std::optional<tunnel::HttpResponseHead> read_response_head(std::string_view payload);
std::optional<tunnel::WsOpenedPayload> read_ws_opened(std::string_view payload);

}  // namespace nimbra::relay
