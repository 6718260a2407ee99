// IPC reply lines: any bytes either fail with a text or give a reply that, written again,
// reads back equal and has a one-line debug text.
#include "fuzz_input.h"
#include "service_ipc/messages.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbra::service_ipc;
    auto reply = parse_ipc_reply(pylk::fuzz::as_text(data, size));
    if (!reply) {
        if (reply.error().empty()) std::abort();
        return 0;
    }
    std::string line;
    write_ipc_reply(*reply, line);
    auto again = parse_ipc_reply(line);
    if (!again || !(*again == *reply)) std::abort();
    if (describe_ipc_reply(*reply).find('\n') != std::string::npos) std::abort();
    return 0;
}
