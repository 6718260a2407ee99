// For the Windows test programs only: the seams whose Windows side is not written yet,
// each failing at once with a message that says so. A test program links these when its
// libraries refer to such a seam without the test using it (a session start behind a
// controller, Ctrl+Alt+Del behind the tunnel's dispatch); a test that does reach one fails
// loudly, never silently. The programs themselves never link this file. Each function
// goes when its seam gets its Windows side (the link then reports it twice).
#include "platform/child_process.h"

namespace nimbra::platform {

common::Result<std::shared_ptr<ChildProcess>> spawn_child(const boost::asio::any_io_executor&, const SpawnRequest&) {
    return common::make_error("child processes have no Windows side yet", "spawn_child");
}

}  // namespace nimbra::platform
