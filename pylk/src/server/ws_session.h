// One viewer's WebSocket on /ws: the session subscribes to the Hub, queues the hello
// and the cached cursor, and runs three tasks until the socket ends: the reader (this
// task: commands and binary messages), the sender (drains the viewer's queue into the
// socket) and the pinger (a ping every 500 ms). When the reader ends, the sender and
// the pinger are cancelled and awaited; then the viewer's input and microphone are
// released and it leaves the Hub. Written against WsSocket only, so it runs the same
// over HTTP/1.1 and HTTP/2.
#pragma once

#include "http/http.h"
#include "hub/hub.h"
#include "server/app_state.h"

#include <memory>
#include <string>

namespace pylk {

// GET /ws: accepts the WebSocket upgrade and runs the session on the connection.
// Anything else gets 426 and no session.
http::Handler ws_handler(AppState state);

http::asio::awaitable<void> ws_session(std::unique_ptr<http::WsSocket> socket, AppState state);

// Sends the queued messages one by one, each flushed on its own; ends when the queue
// closes or a send fails.
http::asio::awaitable<void> ws_sender(http::WsSocket& socket, OutReceiver queue);

// Queues a ping every 500 ms, the first at once, until cancelled.
http::asio::awaitable<void> ws_pinger(Clock::time_point started, std::shared_ptr<Subscriber> subscriber);

// {"t":"ping","s":N}, N the microseconds since the server started.
std::string ping_text(Clock::time_point started, Clock::time_point now);

}  // namespace pylk
