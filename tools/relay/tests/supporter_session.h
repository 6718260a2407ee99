// A fake PC registered at an in-process relay, and the frames a test writes as that PC, for
// the tests of the supporters' side.
#pragma once

#include "fake_pc.h"
#include "supporter_client.h"

#include <gtest/gtest.h>

namespace relay_test {

using nimbra::tunnel::HeaderList;
using nimbra::tunnel::HttpResponseHead;
using Kind = TunnelFrameKind;

template <class T>
T payload_of(const TunnelFrame& f) {
    auto r = nimbra::tunnel::parse_tunnel_payload<T>(f);
    if (!r) throw std::runtime_error(r.error() + ": " + r.cause());
    return std::move(r).value();
}

inline TunnelFrame frame(Kind kind, std::uint32_t id, std::string payload = {}) {
    return TunnelFrame{kind, id, SharedBytes(std::move(payload))};
}

inline TunnelFrame response_head(std::uint32_t id, std::uint16_t status, HeaderList headers) {
    return nimbra::tunnel::http_response_frame(id, HttpResponseHead{status, std::move(headers)}).value();
}

// The request body as the PC receives it: the 0x12 pieces up to 0x13.
inline std::string body_until_end(FakePc& pc, std::uint32_t id) {
    std::string body;
    for (;;) {
        auto f = pc.stream_frame();
        EXPECT_EQ(f.stream_id, id);
        if (f.kind == Kind::HttpEnd) return body;
        EXPECT_EQ(f.kind, Kind::HttpBody);
        body += f.payload.text();
    }
}

inline RelayOptions with_limits(nimbra::relay::SupporterLimits limits) {
    RelayOptions options;
    options.limits = limits;
    return options;
}

// A registered fake PC and the relay it registered with.
struct Session {
    explicit Session(bool auto_accept, RelayOptions options = {})
        : relay(start(std::move(options))),
          pc(rt, relay->port()),
          registered(pc.register_as(register_msg(std::nullopt, std::nullopt, auto_accept))) {}
    std::string url(const std::string& rest = "") const { return registered.viewer_path + rest; }
    AsyncRuntime rt;
    std::unique_ptr<Relay> relay;
    FakePc pc;
    control::Registered registered;
};

}  // namespace relay_test
