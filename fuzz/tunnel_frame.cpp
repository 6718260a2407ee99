// Tunnel frames: any received message either fails with one of the two header errors or
// gives a frame that is written back to exactly the received bytes.
#include "fuzz_input.h"
#include "tunnel/frame.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbra::tunnel;
    const std::string message(pylk::fuzz::as_text(data, size));
    auto frame = parse_frame_header(message);
    if (!frame) {
        if (frame.error().rfind("tunnel frame too short: ", 0) != 0 &&
            frame.error().rfind("unknown tunnel frame kind: 0x", 0) != 0)
            std::abort();
        return 0;
    }
    if (encode_frame(*frame) != message) std::abort();
    if (frame->payload.size() + frame_header_size != size) std::abort();
    return 0;
}
