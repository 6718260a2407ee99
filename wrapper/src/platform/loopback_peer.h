// Who is at the other end of a loopback TCP connection: the account that owns the peer's
// socket, as the system knows it. The IPC uses it to keep one account's connections from
// crowding out another's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace nimbra::platform {

struct Ipv4Endpoint {
    std::array<std::uint8_t, 4> address{};  // in network order, 127.0.0.1 as {127, 0, 0, 1}
    std::uint16_t port = 0;
};

// The account owning the socket at `peer` that is connected to our `local` (both IPv4
// loopback), as an opaque key that is equal for sockets of the same account ("uid:1000" on
// Linux, the user's SID on Windows). None when the system cannot tell, for instance because
// the peer has already closed its socket.
std::optional<std::string> loopback_peer_account(const Ipv4Endpoint& peer, const Ipv4Endpoint& local);

}  // namespace nimbra::platform
