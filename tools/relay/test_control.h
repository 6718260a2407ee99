// A route for tests and benchmarks that play the supporters' side without a supporter's
// page: `POST /test/control/<code>` with one control message as its body (for instance
// {"type":"send_sas"}) sends that message to the PC serving the session, as the relay does
// when a supporter asks. It is no product route: `nimbra-relay --test-control` installs it.
//
//   options.route = [&relay](const HttpRequest& r) { return answer_test_control(*relay, r); };
#pragma once

#include "relay.h"

#include <optional>

namespace nimbra::relay {

inline constexpr std::string_view test_control_prefix = "/test/control/";

// 200 once the message is queued for the PC; 400 for a body that is no control message; 404
// for a code that no connected PC serves; 405 for another method; 503 when the connection
// refused it (gone, or its queue full). Any other target: nothing (the relay's 404).
std::optional<HttpResponse> answer_test_control(Relay& relay, const HttpRequest& request);

}  // namespace nimbra::relay
