// HTTP streams: the relay's request replayed on the local server with pylk's password, the
// answer sent back as 0x11, 0x12 per piece read, and 0x13, or 0x14 when it fails.
#include "common/log.h"
#include "tunnel/forwarding.h"
#include "tunnel/forwarding_rules.h"
#include "tunnel/local_http.h"
#include "tunnel/stream_task.h"

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace nimbra::tunnel {

namespace asio = boost::asio;
namespace http = boost::beast::http;

LocalHttpClientHandle make_local_http_client(asio::any_io_executor executor) {
    return std::make_shared<LocalHttpClient>(std::move(executor));
}

namespace {

// The response's headers for 0x11: names in lower case, in the order they first occur, all
// values of one name together.
HeaderList response_headers(const http::response_header<>& response) {
    HeaderList out;
    std::vector<std::string> names;
    for (const auto& field : response) {
        std::string name(field.name_string());
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    for (const std::string& name : names)
        for (const auto& field : response) {
            const std::string_view field_name = field.name_string();
            if (field_name.size() != name.size() ||
                !std::equal(field_name.begin(), field_name.end(), name.begin(),
                            [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; }))
                continue;
            if (auto pair = copy_response_header(name, field.value())) out.push_back(std::move(*pair));
        }
    return out;
}

asio::awaitable<Result<void>> forward_local_http(StreamTask& task, LocalHttpClientHandle client,
                                                 const LocalTarget::Address& target, std::uint32_t stream_id,
                                                 const HttpRequestHead& head, HttpBodyReceiver body,
                                                 const OutgoingSender& frames) {
    auto parts = local_request_parts(head, target.port, target.password);
    if (!parts) co_return parts.error_value();

    LocalRequest request;
    request.head.version(11);
    request.head.method_string(parts->method);
    request.head.target(parts->target);
    for (const auto& [name, value] : parts->headers) request.head.insert(name, value);
    request.content_length = parts->content_length;
    request.head_only_response = parts->method == "HEAD";

    auto started = co_await LocalHttpExchange::start(client, task, target.port, std::move(request), std::move(body));
    if (!started) co_return common::make_error("local pylk http request failed", started.error());
    auto exchange = std::move(*started);

    HttpResponseHead response_head;
    response_head.status = static_cast<std::uint16_t>(exchange->response().result_int());
    response_head.headers = response_headers(exchange->response().base());
    auto head_frame = http_response_frame(stream_id, response_head);
    if (!head_frame) co_return head_frame.error_value();
    auto head_sent = co_await task.send(frames, std::move(*head_frame));
    if (!head_sent) co_return common::make_error("tunnel closed before response head");

    for (;;) {
        auto chunk = co_await exchange->next_chunk();
        if (!chunk) co_return common::make_error("read local http response chunk", chunk.error());
        if (!*chunk) break;
        if ((*chunk)->empty()) continue;
        TunnelFrame piece{TunnelFrameKind::HttpBody, stream_id, SharedBytes(std::move(**chunk))};
        auto piece_sent = co_await task.send(frames, std::move(piece));
        if (!piece_sent) co_return common::make_error("tunnel closed during response body");
    }
    exchange->finish();
    TunnelFrame end{TunnelFrameKind::HttpEnd, stream_id, SharedBytes()};
    auto end_sent = co_await task.send(frames, std::move(end));
    if (!end_sent) co_return common::make_error("tunnel closed before stream end");
    co_return Result<void>();
}

asio::awaitable<void> run_http_forward_task(std::shared_ptr<StreamTask> task, LocalHttpClientHandle client,
                                            LocalTarget::Address target, std::uint32_t stream_id, HttpRequestHead head,
                                            HttpBodyReceiver body, OutgoingSender frames, SharedStreamTable table,
                                            StreamEntryId entry) {
    Result<void> outcome;
    try {
        outcome =
            co_await forward_local_http(*task, std::move(client), target, stream_id, head, std::move(body), frames);
    } catch (const std::exception& e) {
        outcome = common::make_error("local pylk http request failed", e.what());
    }
    table->remove_own(stream_id, entry);
    table.reset();
    // The relay ended the stream itself: nothing more to tell it.
    if (task->aborted() || outcome) co_return;
    const common::Error error = outcome.error_value();
    co_await report_stream_failure("local http forward failed", stream_id, error, *task, frames);
}

}  // namespace

void open_http_stream(asio::any_io_executor executor, std::uint32_t stream_id, HttpRequestHead head,
                      LocalTarget::Address target, LocalHttpClientHandle client, OutgoingSender frames,
                      SharedStreamTable table) {
    auto channel = async::make_channel<HttpBodyChunk>(http_body_channel_capacity);
    const StreamEntryId entry = table->insert(stream_id, std::move(channel.first));
    start_stream_task(executor, *table, stream_id, entry, [&](std::shared_ptr<StreamTask> task) {
        return run_http_forward_task(std::move(task), std::move(client), std::move(target), stream_id, std::move(head),
                                     std::move(channel.second), std::move(frames), table, entry);
    });
}

}  // namespace nimbra::tunnel
