// A client's side of one HTTP/2 connection: the preface, then the input's bytes as
// frames, then the client half-closes. The server's connection must end within a few
// seconds (see loopback_server.h); a crash, a sanitizer report or a connection that
// outlives its client is a finding.
#include "loopback_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pylk::fuzz::LoopbackServer::get().exchange(pylk::http::http2_preface, {reinterpret_cast<const char*>(data), size});
    return 0;
}
