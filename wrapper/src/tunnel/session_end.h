// What one relay connection hands back to the reconnect loop, and the identity that lets
// the next connection of the same run re-attach to the relay's session.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace nimbra::tunnel {

// Session id and reconnect token of the last registration of a run; none before the first.
struct ReconnectIdentity {
    std::optional<std::string> session_id;
    std::optional<std::string> reconnect_token;
    bool operator==(const ReconnectIdentity&) const = default;
};

// How a registered connection ended.
struct SessionStopped {  // the stop watch asked for it
    bool operator==(const SessionStopped&) const = default;
};
struct SessionTerminated {  // the relay's `terminate`, with its reason
    std::string reason;
    bool operator==(const SessionTerminated&) const = default;
};
struct SessionClosed {  // the relay connection closed, ended or failed
    bool operator==(const SessionClosed&) const = default;
};
using SessionEnd = std::variant<SessionStopped, SessionTerminated, SessionClosed>;

}  // namespace nimbra::tunnel
