// Ctrl+Alt+Del on a supporter's request. Only the system service may generate the secure
// attention sequence, so the worker asks the service (a control sent to its unit) and the
// service raises it for the console session.
#pragma once

#include "common/result.h"

#include <string_view>

namespace nimbra::platform {

struct ServiceControlSent {
    enum class Outcome {
        sent,
        manager_unreachable,  // no service manager to ask
        service_unreachable,  // the manager does not know the service or refused access to it
        failed,               // the service was found but the control did not reach it: `error`
    };
    Outcome outcome = Outcome::manager_unreachable;
    int error = 0;
};

// Delivers the service's "generate Ctrl+Alt+Del" control to the service `service`
// ("NimbraSupport"; on Linux: SIGUSR1 to its unit's main process through the manager's
// KillUnit, which only privileged callers may send; on Windows: the user-defined control
// 128 through ControlService). `error` is the system's code.
// Blocks for at most a few seconds.
ServiceControlSent send_sas_control(std::string_view service);

// In the service: the nearest real thing to the secure attention sequence for the console
// session `session` (on Linux there is none: logind locks the session, and the user signs
// in again). The error is "LockSession failed" with the system's text as cause.
common::Result<void> raise_secure_attention(std::string_view session);

}  // namespace nimbra::platform
