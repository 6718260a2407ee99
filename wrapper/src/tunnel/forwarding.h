// Supporter streams carried to the local pylk: `open_http_stream` replays an HTTP request
// of the relay on the local server, `open_ws_stream` opens a WebSocket to it. Both put the
// stream's entry into the table before they return (so the session's next frame for the
// stream finds it), start the stream's task and return without waiting for it. A stream
// opened under an id in use aborts the older one, and each task removes only the entry it
// inserted, so the older task's end leaves the newer stream in place.
//
// What the session does with the relay's later frames of a stream:
//   0x12        copy_http_sender(id), then a waiting send of the chunk
//   0x13        end_body(id): the request body ends, the response still runs (a
//               WebSocket, which has no body, is aborted)
//   0x14        abort(id): the task ends at once and its local connection is closed
//   0x22, 0x23  copy_ws_sender(id), then a waiting send of the message
//   0x24        close_ws(id), then a waiting send of the close; the entry stays, so that a
//               0x14 or a withdrawal still reaches a stream waiting for the close answer
//   connection over, viewers disconnected: clear(), which aborts every stream
// Before opening a stream the session asks the consent gate (tunnel/access.h).
#pragma once

#include "tunnel/config.h"
#include "tunnel/outgoing.h"
#include "tunnel/stream_table.h"
#include "tunnel/streams.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace nimbra::tunnel {

// The local HTTP client of one run of the reconnect loop: a pool of keep-alive connections
// to the local server that every HTTP stream of the run's connections uses.
class LocalHttpClient;
using LocalHttpClientHandle = std::shared_ptr<LocalHttpClient>;

LocalHttpClientHandle make_local_http_client(boost::asio::any_io_executor executor);

// How long a local WebSocket has to answer the relay's close before its connection is closed.
inline constexpr std::chrono::seconds local_ws_close_limit{5};

void open_http_stream(boost::asio::any_io_executor executor, std::uint32_t stream_id, HttpRequestHead head,
                      LocalTarget::Address target, LocalHttpClientHandle client, OutgoingSender frames,
                      SharedStreamTable table);

void open_ws_stream(boost::asio::any_io_executor executor, std::uint32_t stream_id, WsOpenHead head,
                    LocalTarget::Address target, OutgoingSender frames, SharedStreamTable table);

}  // namespace nimbra::tunnel
