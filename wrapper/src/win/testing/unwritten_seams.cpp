// For the Windows test programs only: the seams whose Windows side is not written yet,
// each failing at once with a message that says so. A test program links these when its
// libraries refer to such a seam without the test using it (Ctrl+Alt+Del behind the
// tunnel's dispatch); a test that does reach one fails
// loudly, never silently. The programs themselves never link this file. Each function
// goes when its seam gets its Windows side (the link then reports it twice).
#include "platform/sas.h"

#include <cerrno>

namespace nimbra::platform {

ServiceControlSent send_sas_control(std::string_view) {
    return {ServiceControlSent::Outcome::failed, ENOSYS};
}

}  // namespace nimbra::platform
