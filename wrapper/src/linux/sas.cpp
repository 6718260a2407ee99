// No system service of ours generates the secure attention sequence on Linux.
#include "platform/sas.h"

namespace nimbra::platform {

common::Result<void> request_sas() {
    return common::make_error("Strg+Alt+Entf erfordert den aktiven Windows SYSTEM-Dienst.");
}

}  // namespace nimbra::platform
