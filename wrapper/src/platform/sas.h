// Ctrl+Alt+Del on a supporter's request: only the system service may generate the secure
// attention sequence, so the client asks the service to do it.
#pragma once

#include "common/result.h"

namespace nimbra::platform {

// Asks the service to generate Ctrl+Alt+Del. Success means that the service accepted the
// request (it then generates the sequence itself); an error carries a German text for the
// user-visible log. Blocks while the service is asked: call it on a blocking pool.
common::Result<void> request_sas();

}  // namespace nimbra::platform
