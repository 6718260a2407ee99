// How long a client may hold a connection without using it, how long a body may
// stall, and how many connections a listener serves at once. Process-wide; tests
// lower them.
#pragma once

#include <chrono>
#include <cstddef>

namespace pylk::http {

struct ConnectionLimits {
    // A request head on a connection that has signed in must arrive within this time from
    // its first bytes.
    std::chrono::milliseconds head{30'000};
    // A connection that has not signed in must deliver each request head (the first one:
    // HTTP/2's preface and first SETTINGS as well) within this time (or `head`, when that
    // is shorter), counted from its accept, the end of its TLS handshake or the first bytes
    // of a later head. Browsers send a head at once, so this is short: holding a slot
    // without a word must not pay.
    std::chrono::milliseconds unauthenticated_head{5'000};
    // A kept-alive connection with no request in progress is closed after this long. A
    // running handler (a long poll, a WebSocket session) is not idle.
    std::chrono::milliseconds idle{120'000};
    // Connections one listener serves at the same time. When they are all taken, the next
    // client is accepted only once one of them can give way: the oldest connection that has
    // not signed in is ended to make room for it. Connections that have signed in never give
    // way; while all have, further clients wait in the kernel's accept queue until one ends.
    std::size_t max_connections = 512;
    // Connections not signed in that one address may hold; a further one from that address
    // takes the place of that address's oldest such connection. Signed-in connections do not
    // count, so behind the relay tunnel, where every viewer comes from 127.0.0.1 and every
    // request carries the password, a supporter's connections count only between their
    // accept and their first request. 64 is far above what browsers hold open to one host
    // (six over HTTP/1.1, one over HTTP/2), even for several viewers behind one address,
    // and at 512 slots one address holds at most an eighth: a flood from a single address
    // never fills the listener, and one from many loses its oldest connections at the limit.
    std::size_t max_unauthenticated_per_address = 64;
    // A request body that a handler waits for, or a response that the client does not
    // take, ends the exchange once no byte has moved for this long: such a client would
    // otherwise hold its handler (and a folder download its pool thread) for good. A
    // handler's own waiting (a long poll) and WebSocket sessions are not bounded by it.
    std::chrono::milliseconds progress{60'000};
};

ConnectionLimits connection_limits();
// The time a head may take on a connection as it stands now.
std::chrono::milliseconds head_limit(const ConnectionLimits& limits, bool signed_in);
// Applies to connections (and listeners) started afterwards.
void set_connection_limits(const ConnectionLimits& limits);

}  // namespace pylk::http
