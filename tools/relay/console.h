// The relay's one way in for tests, benchmarks and demos, as a relay operator's console
// would be: `nimbra-relay --commands` reads lines on standard input, each of them
//
//   control N JSON       the control message JSON to connection N (the N of the printed lines)
//   session CODE JSON    the control message JSON to the PC serving the session CODE now
//
// for instance `session 123456 {"type":"send_sas"}` sends Ctrl+Alt+Del as a supporter's
// request would. Nothing reaches it from the network.
#pragma once

#include "relay.h"

#include <string>
#include <string_view>

namespace nimbra::relay {

// What one command line did, for the operator: "sent to connection N" once the message is
// queued for the PC, otherwise why not (an unknown verb, a malformed number or message, no
// PC serving the code, a connection that is gone or whose queue is full).
struct CommandOutcome {
    bool sent = false;
    std::string text;
};
CommandOutcome run_command(Relay& relay, std::string_view line);

}  // namespace nimbra::relay
