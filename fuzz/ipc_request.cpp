// IPC request lines: any bytes either fail with a text or give an envelope that, written
// again, reads back equal.
#include "fuzz_input.h"
#include "service_ipc/envelope.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbra::service_ipc;
    auto request = read_ipc_request(pylk::fuzz::as_text(data, size));
    if (!request) {
        if (request.error().empty()) std::abort();
        return 0;
    }
    const std::string line = write_ipc_request(request->token, request->command);
    auto again = read_ipc_request(line);
    if (!again || !(*again == *request)) std::abort();
    return 0;
}
