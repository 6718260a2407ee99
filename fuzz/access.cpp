// Host and Origin headers against allow lists, all from the input: the lists, then
// the two headers, separated by NUL bytes.
#include "access/access.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pylk;
    auto pieces = fuzz::split_at_nul(fuzz::as_text(data, size));
    pieces.resize(4);
    (void)parse_host_port(pieces[2]);
    (void)parse_origin(pieces[3]);
    (void)normalize_origin(pieces[3]);
    const AccessPolicy policy = access_policy(pieces[0], pieces[1]);
    (void)check_access(policy, pieces[2], pieces[3]);
    (void)check_access(policy, pieces[2], std::nullopt);
    (void)check_access(access_policy(std::nullopt, std::nullopt), pieces[2], pieces[3]);
    return 0;
}
