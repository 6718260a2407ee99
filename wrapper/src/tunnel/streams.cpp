#include "tunnel/streams.h"

#include "common/json_record.h"

#include <array>

namespace nimbra::tunnel {

namespace json = common::json;

namespace {

// A header pair is an array of exactly two strings, name first.
Result<void> read_header_pair(const json::Value& v, std::pair<std::string, std::string>& out) {
    if (!v.is_array()) return json::invalid_type(v, "a [name, value] pair");
    if (v.items.size() != 2) return json::invalid_length(v.items.size(), "a [name, value] pair");
    if (auto r = json::read_value(v.items[0], out.first); !r) return r;
    return json::read_value(v.items[1], out.second);
}

Result<void> read_headers(const json::Value& v, HeaderList& out) { return json::list(read_header_pair)(v, out); }

void write_headers(json::Writer& w, const HeaderList& headers) {
    w.begin_array();
    for (const auto& [name, value] : headers) w.begin_array().value(name).value(value).end_array();
    w.end_array();
}

// The record whose fields `r` is bound to, once the payload is read into it.
template <class T, class Keys>
Result<T> read_bound(std::string_view payload, const json::Record& r, const Keys& keys, std::string_view expected,
                     T& record) {
    auto read = read_payload_record(payload, r, keys, expected);
    if (!read) return common::make_error(read.error());
    return std::move(record);
}

}  // namespace

Result<HttpRequestHead> PayloadReader<HttpRequestHead>::read(std::string_view payload) {
    static constexpr std::array<FieldKey, 3> keys = {{{"method"}, {"path_and_query"}, {"headers", true}}};
    HttpRequestHead head;
    json::Record r("HttpRequestHead");
    r.field("method", head.method)
        .field("path_and_query", head.path_and_query)
        .field("headers", head.headers, read_headers);
    return read_bound(payload, r, keys, "struct HttpRequestHead", head);
}

Result<WsOpenHead> PayloadReader<WsOpenHead>::read(std::string_view payload) {
    static constexpr std::array<FieldKey, 2> keys = {{{"path_and_query"}, {"subprotocols", true}}};
    WsOpenHead head;
    json::Record r("WsOpenHead");
    r.field("path_and_query", head.path_and_query).field("subprotocols", head.subprotocols, json::defaulted);
    return read_bound(payload, r, keys, "struct WsOpenHead", head);
}

Result<WsClosePayload> PayloadReader<WsClosePayload>::read(std::string_view payload) {
    static constexpr std::array<FieldKey, 2> keys = {{{"code"}, {"reason"}}};
    WsClosePayload close;
    std::uint32_t code = 0;
    json::Record r("WsClosePayload");
    r.field("code", code, [](const json::Value& v, std::uint32_t& out) -> Result<void> {
         if (auto r = json::read_value(v, out); !r) return r;
         if (out > 0xFFFF) return json::invalid_value(v, "u16");
         return {};
     }).field("reason", close.reason, json::defaulted);
    auto read = read_payload_record(payload, r, keys, "struct WsClosePayload");
    if (!read) return common::make_error(read.error());
    close.code = static_cast<std::uint16_t>(code);
    return close;
}

void write_record(json::Writer& w, const HttpRequestHead& head) {
    w.begin_object().member("method", head.method).member("path_and_query", head.path_and_query).key("headers");
    write_headers(w, head.headers);
    w.end_object();
}

void write_record(json::Writer& w, const WsOpenHead& head) {
    w.begin_object().member("path_and_query", head.path_and_query).key("subprotocols").begin_array();
    for (const auto& p : head.subprotocols) w.value(p);
    w.end_array().end_object();
}

void write_record(json::Writer& w, const HttpResponseHead& head) {
    w.begin_object().member("status", head.status).key("headers");
    write_headers(w, head.headers);
    w.end_object();
}

void write_record(json::Writer& w, const WsOpenedPayload& opened) {
    w.begin_object().member("subprotocol", opened.subprotocol).end_object();
}

void write_record(json::Writer& w, const WsClosePayload& close) {
    w.begin_object().member("code", close.code).member("reason", close.reason).end_object();
}

void write_ws_close_payload(const WsClosePayload& close, json::Writer& w) { write_record(w, close); }

Result<TunnelFrame> http_response_frame(std::uint32_t stream_id, const HttpResponseHead& head) {
    return json_frame(TunnelFrameKind::HttpResponse, stream_id, head);
}

Result<TunnelFrame> ws_opened_frame(std::uint32_t stream_id, const WsOpenedPayload& opened) {
    return json_frame(TunnelFrameKind::WsOpened, stream_id, opened);
}

}  // namespace nimbra::tunnel
