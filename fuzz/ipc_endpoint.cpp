// The endpoint file: any bytes either fail with a text or give a port and token that,
// written again, read back equal.
#include "fuzz_input.h"
#include "service_ipc/envelope.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbra::service_ipc;
    auto info = read_endpoint_info(pylk::fuzz::as_text(data, size));
    if (!info) {
        if (info.error().empty()) std::abort();
        return 0;
    }
    auto again = read_endpoint_info(write_endpoint_info(*info));
    if (!again || !(*again == *info)) std::abort();
    return 0;
}
