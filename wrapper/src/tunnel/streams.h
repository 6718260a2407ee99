// The JSON records carried by the frames of supporter streams: the heads with which the
// relay opens an HTTP or WebSocket stream, the client's answers, and the close record.
#pragma once

#include "tunnel/frame.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbra::tunnel {

// Kept in order, repeated names as separate pairs, nothing folded or trimmed.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestHead {
    std::string method;
    std::string path_and_query;
    HeaderList headers;
    bool operator==(const HttpRequestHead&) const = default;
};

struct WsOpenHead {
    std::string path_and_query;
    std::vector<std::string> subprotocols;  // empty when the relay names none
    bool operator==(const WsOpenHead&) const = default;
};

struct WsClosePayload {
    std::uint16_t code = 0;
    std::string reason;
    bool operator==(const WsClosePayload&) const = default;
};

struct HttpResponseHead {
    std::uint16_t status = 0;
    HeaderList headers;
    bool operator==(const HttpResponseHead&) const = default;
};

struct WsOpenedPayload {
    std::optional<std::string> subprotocol;
    bool operator==(const WsOpenedPayload&) const = default;
};

template <>
struct PayloadReader<HttpRequestHead> {
    static Result<HttpRequestHead> read(std::string_view payload);
};
template <>
struct PayloadReader<WsOpenHead> {
    static Result<WsOpenHead> read(std::string_view payload);
};
template <>
struct PayloadReader<WsClosePayload> {
    static Result<WsClosePayload> read(std::string_view payload);
};

// The relay's heads too, so that a relay of our own (tests, demos) sends what we read.
void write_record(common::json::Writer& w, const HttpRequestHead& head);
void write_record(common::json::Writer& w, const WsOpenHead& head);
void write_record(common::json::Writer& w, const HttpResponseHead& head);
void write_record(common::json::Writer& w, const WsOpenedPayload& opened);
void write_record(common::json::Writer& w, const WsClosePayload& close);
// The close record as one JSON object (the payload of the client's WsClose frames).
void write_ws_close_payload(const WsClosePayload& close, common::json::Writer& w);

Result<TunnelFrame> http_response_frame(std::uint32_t stream_id, const HttpResponseHead& head);
Result<TunnelFrame> ws_opened_frame(std::uint32_t stream_id, const WsOpenedPayload& opened);

}  // namespace nimbra::tunnel
