// What may pass between the relay's streams and the local server: header names and values,
// methods and paths.
#pragma once

#include "common/result.h"
#include "tunnel/outgoing.h"
#include "tunnel/streams.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nimbra::tunnel {

inline constexpr const char* tunnel_log_target = "pylk_support_wrapper::tunnel";

// The nine hop-by-hop names, ignoring ASCII case.
bool is_hop_by_hop_header(std::string_view name);
// Whether a relay header may be copied into the local request: not hop-by-hop, not host,
// authorization or origin, a valid field name and a value of visible ASCII and tabs.
bool copy_request_header(std::string_view name, std::string_view value);
// The pair for the 0x11 head, or none for a hop-by-hop name or a value outside visible ASCII.
std::optional<std::pair<std::string, std::string>> copy_response_header(std::string_view name, std::string_view value);

// A token of RFC 9110 (methods and field names): not empty, only token characters.
bool is_http_token(std::string_view text);
// Visible ASCII (0x20 to 0x7E) and horizontal tab; the empty value too.
bool is_visible_header_value(std::string_view value);
// The path on the local server: unchanged when it starts with "/", else "/" before it.
std::string local_path(std::string_view path_and_query);
// A path that can stand in a request line: no control character, space or byte above 0x7E,
// so that nothing from the relay can end the line or the head early.
bool is_valid_request_target(std::string_view path);

// The local request's head: method, target, host, the bearer password, the relay's headers
// the rules allow; "invalid http method" or "build local http request" when it cannot be made.
struct LocalRequestParts {
    std::string method;
    std::string target;
    HeaderList headers;                           // in order, host and authorization first
    std::optional<std::uint64_t> content_length;  // the relay's, when it gave one
};
common::Result<LocalRequestParts> local_request_parts(const HttpRequestHead& head, std::uint16_t port,
                                                      const std::string& password);

class StreamTask;

// The end of a stream task that failed: the debug event `event` with the stream id and the
// error's own message, then a 0x14 with that message, waiting for room (a closed queue, or a
// stream aborted meanwhile, drops it).
boost::asio::awaitable<void> report_stream_failure(const char* event, std::uint32_t stream_id,
                                                   const common::Error& error, StreamTask& task,
                                                   const OutgoingSender& frames);

}  // namespace nimbra::tunnel
