// What travels around the messages: the endpoint file that tells the window where the
// worker listens and which token it wants, and the request line that carries the token
// with the command.
//
//   {"port":40123,"token":"<64 hex>"}                     ipc.json
//   {"token":"<64 hex>","command":{"op":"get_state"}}\n   one request line
#pragma once

#include "common/result.h"
#include "service_ipc/messages.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbra::service_ipc {

struct IpcEndpointInfo {
    std::uint16_t port = 0;
    std::string token;
    bool operator==(const IpcEndpointInfo&) const = default;
};

struct IpcRequestEnvelope {
    std::string token;
    IpcCommand command;
    bool operator==(const IpcRequestEnvelope&) const = default;
};

// Compact, keys in declaration order, no line end.
std::string write_endpoint_info(const IpcEndpointInfo& info);
// The request line: the compact envelope and one "\n".
std::string write_ipc_request(std::string_view token, const IpcCommand& command);

// An object (keys in any order, others skipped, both required, none twice) or an array
// of the two values; only white space may follow. Errors carry their position.
Result<IpcEndpointInfo> read_endpoint_info(std::string_view text);
Result<IpcRequestEnvelope> read_ipc_request(std::string_view text);

// Equal bytes, compared in a time that does not depend on where they differ.
bool token_matches(std::string_view received, std::string_view expected);

}  // namespace nimbra::service_ipc
