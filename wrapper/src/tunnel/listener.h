// What the tunnel tells whoever runs it about the session it carries: the state of the
// connection and what a supporter asked. The tunnel owns this interface and knows nobody
// behind it; the session controller implements it on its snapshot. Each call is one change
// that wakes every watcher, even when it writes what was already shown. Calls come from the
// tunnel's tasks and may come from several threads.
#pragma once

#include "protocol/control.h"

#include <cstdint>
#include <string_view>

namespace nimbra::tunnel {

class TunnelListener {
public:
    virtual ~TunnelListener() = default;

    // An attempt to reach the relay begins; `again` once this run had registered before.
    virtual void connecting(bool again) = 0;
    // The relay registered the PC: the session, its code, its validity and the supporters' address.
    virtual void mark_connected(std::string_view session_id, std::string_view session_code, std::uint64_t ttl_secs,
                                std::string_view viewer_url) = 0;
    // The connection failed; the run tries again.
    virtual void mark_reconnecting() = 0;
    // The relay closed the connection; nobody is connected until the next one.
    virtual void connection_closed() = 0;
    // The relay ended the session.
    virtual void mark_ended_by_relay() = 0;
    // The run ended on a stop.
    virtual void stopped() = 0;
    // The count of connected supporters; `admitted` when the relay reported one or more,
    // which answers a pending request.
    virtual void set_active_viewers(std::uint64_t count, bool admitted) = 0;
    // A supporter asks to be let in (names as the user may read them).
    virtual void set_pending_request(const protocol::control::SessionRequest& request) = 0;
    // A supporter asks for the program to run elevated.
    virtual void mark_elevation_requested() = 0;
};

}  // namespace nimbra::tunnel
