// This build carries no local forwarding yet: every stream the relay opens is answered
// with a stream error at once, makes no entry, and nothing reaches the local server.
#include "tunnel/forwarding.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <string>
#include <utility>

namespace nimbra::tunnel {

class LocalHttpClient {};

namespace {
constexpr const char* not_built_text = "local forwarding is not part of this build";

void refuse(const boost::asio::any_io_executor& executor, std::uint32_t stream_id, OutgoingSender frames) {
    boost::asio::co_spawn(
        executor,
        [stream_id, frames = std::move(frames)]() -> boost::asio::awaitable<void> {
            std::string text = not_built_text;
            TunnelFrame frame{TunnelFrameKind::StreamError, stream_id, SharedBytes(std::move(text))};
            auto sent = co_await frames.send(std::move(frame));
            (void)sent;  // the connection may be gone already: nothing to tell
        },
        boost::asio::detached);
}
}  // namespace

LocalHttpClientHandle make_local_http_client(boost::asio::any_io_executor) { return std::make_shared<LocalHttpClient>(); }

void open_http_stream(boost::asio::any_io_executor executor, std::uint32_t stream_id, HttpRequestHead,
                      controller::LocalTarget::Address, LocalHttpClientHandle, OutgoingSender frames, SharedStreamTable) {
    refuse(executor, stream_id, std::move(frames));
}

void open_ws_stream(boost::asio::any_io_executor executor, std::uint32_t stream_id, WsOpenHead,
                    controller::LocalTarget::Address, OutgoingSender frames, SharedStreamTable) {
    refuse(executor, stream_id, std::move(frames));
}

}  // namespace nimbra::tunnel
