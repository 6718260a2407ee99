#include "record/record.h"
#include "common/blocking.h"
#include "video/frame_loop.h"

#include <boost/asio/this_coro.hpp>

namespace pylk {

namespace bhttp = boost::beast::http;

http::asio::awaitable<http::Response> handle_screenshot(RecordContext state,
                                                        std::chrono::steady_clock::duration deadline) {
    auto request = std::make_shared<ScreenshotRequest>(co_await http::asio::this_coro::executor);
    state.hub->screenshots.lock()->emplace_back(request);
    state.hub->wake();
    auto shot = co_await request->wait(deadline);
    if (!shot) co_return error_json_str(503, "no frame from capture");
    const std::uint64_t seq = shot->seq;

    // Named, not a temporary of the co_await expression: GCC 12 destroys such
    // temporaries twice.
    auto encode = [shot] { return encode_screenshot_png(*shot); };
    auto png = co_await try_run_blocking(*state.blocking, std::move(encode));
    if (!png) co_return error_json(png.error());
    if (!*png) co_return error_json(png->error());
    auto response = http::bytes_response(200, "image/png", make_shared_bytes(std::move(png->value())));
    response.headers.set(bhttp::field::cache_control, "no-store");
    response.headers.set("x-pylk-seq", std::to_string(seq));
    co_return response;
}

}  // namespace pylk
