// SendSAS of sas.dll, for the Windows side of the secure attention seam and its test (which
// hands in a stand-in library of its own).
#pragma once

#include "common/result.h"

#include <windows.h>

namespace nimbra::platform::win {

// Looks up SendSAS in `library` and calls it as a service (FALSE). A library without the
// export is skipped silently (success): there is nothing to call.
common::Result<void> call_send_sas(HMODULE library);

}  // namespace nimbra::platform::win
