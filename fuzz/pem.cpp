// PEM text: every block the reader finds, and the Base64 decoder on its own.
#include "fuzz_input.h"
#include "tls/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pylk;
    const std::string_view text = fuzz::as_text(data, size);
    tls::PemReader reader(text);
    for (int blocks = 0; blocks < 1000; ++blocks) {
        auto next = reader.next();
        if (!next || !next.value()) break;
    }
    (void)tls::decode_pem_base64(text);
    return 0;
}
