#include "tunnel/streams.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace nimbra::tunnel {
namespace {

using Record = std::variant<HttpRequestHead, WsOpenHead, WsClosePayload>;

struct PayloadCase {
    Record want;  // the record read, or (when `error` is set) just the type to read
    std::string payload;
    std::string error = {};  // a part of the reader's error, empty when the payload is read
};

template <class T>
Result<Record> read_as(std::string_view payload) {
    auto r = parse_tunnel_payload<T>(TunnelFrame{TunnelFrameKind::HttpRequest, 1, SharedBytes(std::string(payload))});
    if (!r) return r.error_value();
    return Record(std::move(r).value());
}

TEST(StreamRecords, ReadOnlyWellFormedRecords) {
    const HttpRequestHead get{"GET", "/a?b=1", {}};
    const std::string nested = R"("x":{"y":[[{"z":null}],1.5,"s"]})";
    const PayloadCase cases[] = {
        {get, R"( {"method":"GET","path_and_query":"/a?b=1","headers":[]} )"},
        {get, "\n\t{\"headers\":[],\"method\":\"GET\",\"path_and_query\":\"/a?b=1\"}\r\n"},
        {HttpRequestHead{"POST", "/", {{"a", "1"}, {"A", "2"}, {"a", " 3 "}}},
         R"({"method":"POST","path_and_query":"/","headers":[["a","1"],["A","2"],["a"," 3 "]]})"},
        {get, R"({)" + nested + R"(,"method":"GET",)" + nested + R"(,"path_and_query":"/a?b=1","headers":[]})"},
        {get, R"({"method":"GET","path_and_query":"/a?b=1"})", "missing field `headers`"},
        {get, R"({"method":"GET","method":"GET","path_and_query":"/a?b=1","headers":[]})", "duplicate field `method`"},
        {get, R"({"method":"GET","path_and_query":"/","headers":[["a",1]]})", "invalid type: integer `1`"},
        {get, R"({"method":"GET","path_and_query":"/","headers":[["a","1","2"]]})", "invalid length 3"},
        {get, R"({"method":"GET","path_and_query":"/","headers":[["a"]]})", "invalid length 1"},
        {get, R"({"method":"GET","path_and_query":"/","headers":[{"a":"1"}]})", "invalid type: map"},
        {get, R"({"method":null,"path_and_query":"/","headers":[]})", "invalid type: null"},
        {get, R"({"method":["GET"],"path_and_query":"/","headers":[]})", "invalid type: sequence"},
        {get, R"(["GET","/a?b=1",[]])", "invalid type: sequence"},
        {get, R"("GET")", "invalid type: string"},
        {get, "", "EOF while parsing a value"},
        {get, R"({"method":"GET","path_and_query":"/","headers":[]}x)", "trailing characters"},
        {get, R"({"method":"GET","path_and_query":"/","headers":[]}{})", "trailing characters"},
        {WsOpenHead{"/ws", {}}, R"({"path_and_query":"/ws"})"},
        {WsOpenHead{"/ws", {"a", "b"}}, R"({"subprotocols":["a","b"],"path_and_query":"/ws"})"},
        {WsOpenHead{}, R"({"path_and_query":"/ws","subprotocols":null})", "invalid type: null"},
        {WsOpenHead{}, R"({"path_and_query":"/ws","subprotocols":["a",2]})", "invalid type: integer `2`"},
        {WsClosePayload{1000, ""}, R"({"code":1000})"},
        {WsClosePayload{0, "bye"}, R"({"code":0,"reason":"bye"})"},
        {WsClosePayload{65535, ""}, R"({"code":65535})"},
        {WsClosePayload{}, R"({"code":65536})", "invalid value: integer `65536`"},
        {WsClosePayload{}, R"({"code":-1})", "invalid value: integer `-1`"},
        {WsClosePayload{}, R"({"code":1000.5})", "invalid type: floating point"},
        {WsClosePayload{}, R"({"code":1000.0})", "invalid type: floating point"},
        {WsClosePayload{}, R"({"code":1e3})", "invalid type: floating point"},
        {WsClosePayload{}, R"({"code":-0})", "invalid type: floating point"},
        {WsClosePayload{}, R"({"code":"1000"})", "invalid type: string"},
        {WsClosePayload{}, R"({"code":1000,"reason":null})", "invalid type: null"},
        {WsClosePayload{}, R"({"reason":"x"})", "missing field `code`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        auto got = std::visit([&]<class T>(const T&) { return read_as<T>(c.payload); }, c.want);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << alternate(got.error_value());
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "deserialize tunnel json payload");
            EXPECT_NE(got.cause().find(c.error), std::string::npos) << got.cause();
        }
    }
}

TEST(StreamRecords, WriteEveryMemberInOrder) {
    auto opened = ws_opened_frame(9, WsOpenedPayload{});
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->payload.text(), R"({"subprotocol":null})");
    EXPECT_EQ(ws_opened_frame(9, WsOpenedPayload{"v1"})->payload.text(), R"({"subprotocol":"v1"})");

    auto response = http_response_frame(4, HttpResponseHead{204, {}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->kind, TunnelFrameKind::HttpResponse);
    EXPECT_EQ(response->stream_id, 4u);
    EXPECT_EQ(response->payload.text(), R"({"status":204,"headers":[]})");
    EXPECT_EQ(
        http_response_frame(4, HttpResponseHead{200, {{"Set-Cookie", "a"}, {"Set-Cookie", "b\"c"}}})->payload.text(),
        R"({"status":200,"headers":[["Set-Cookie","a"],["Set-Cookie","b\"c"]]})");

    std::string out;
    common::json::Writer w(out);
    write_ws_close_payload(WsClosePayload{1000, ""}, w);
    EXPECT_EQ(out, R"({"code":1000,"reason":""})");
    auto back = parse_tunnel_payload<WsClosePayload>(TunnelFrame{TunnelFrameKind::WsClose, 1, SharedBytes(out)});
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (WsClosePayload{1000, ""}));
}

}  // namespace
}  // namespace nimbra::tunnel
