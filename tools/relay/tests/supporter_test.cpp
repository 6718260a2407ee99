// Supporters' browsers at our relay: HTTP and WebSocket streams through the tunnel to a
// fake PC, the consent flow, and the test hooks. Real Beast clients on loopback.
#include "relay.h"
#include "supporter_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace relay_test {
namespace {

using namespace std::chrono_literals;
using nimbra::tunnel::HttpRequestHead;
using nimbra::tunnel::WsClosePayload;
using nimbra::tunnel::WsOpenedPayload;
using nimbra::tunnel::WsOpenHead;

std::string close_payload(std::uint16_t code, std::string reason) {
    std::string out;
    common::json::Writer w(out);
    nimbra::tunnel::write_ws_close_payload(WsClosePayload{code, std::move(reason)}, w);
    return out;
}

bool has_header(const HeaderList& headers, const std::string& name, const std::string& value) {
    for (const auto& [n, v] : headers)
        if (beast::iequals(n, name) && v == value) return true;
    return false;
}

TEST(SupporterHttp, RequestsAndAnswersCrossTheTunnelWithBodiesEitherFramed) {
    Session s(true);
    Browser browser(s.rt, s.relay->port());
    std::string upload(100 * 1024, '\0');
    for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 7);
    struct Case {
        std::string name;
        Request request;
        std::string expected_body;
        std::vector<std::string> answer;  // the 0x12 pieces
        bool with_length;
    };
    Request get = Browser::get(s.url("api/x?y=1"));
    get.set(http::field::origin, "http://supporter.example");
    get.set(http::field::cookie, "a=b");
    get.insert("X-Twice", "1");
    get.insert("X-Twice", "2");
    Request post{http::verb::post, s.url("upload"), 11};
    post.body() = upload;
    post.set(http::field::host, "127.0.0.1");
    Request chunked{http::verb::put, s.url("chunked"), 11};
    chunked.body() = "chunked body";
    chunked.set(http::field::host, "127.0.0.1");
    chunked.chunked(true);
    const std::vector<Case> cases = {
        {"GET, answer with content-length", get, "", {"hel", "lo"}, true},
        {"POST with content-length, answer chunked", post, upload, {"a", std::string(70000, 'b'), "c"}, false},
        {"PUT chunked, empty answer", chunked, "chunked body", {}, true},
    };
    std::uint32_t last_id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = std::async(std::launch::async, [&] { return browser.exchange(c.request); });
        auto opened = s.pc.stream_frame();
        ASSERT_EQ(opened.kind, Kind::HttpRequest);
        EXPECT_GT(opened.stream_id, last_id);
        last_id = opened.stream_id;
        const auto head = payload_of<HttpRequestHead>(opened);
        EXPECT_EQ(head.method, std::string(c.request.method_string()));
        const std::string target(c.request.target());
        EXPECT_EQ(head.path_and_query, target.substr(target.find('/', 3)));
        EXPECT_TRUE(has_header(head.headers, "Host", "127.0.0.1"));
        EXPECT_EQ(body_until_end(s.pc, opened.stream_id), c.expected_body);

        std::string whole;
        for (const auto& piece : c.answer) whole += piece;
        HeaderList headers = {{"X-From-Pc", "yes"}};
        if (c.with_length) headers.emplace_back("Content-Length", std::to_string(whole.size()));
        s.pc.send(response_head(opened.stream_id, 200, headers));
        for (const auto& piece : c.answer) s.pc.send(frame(Kind::HttpBody, opened.stream_id, piece));
        s.pc.send(frame(Kind::HttpEnd, opened.stream_id));
        auto [ec, response] = answer.get();
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(response["X-From-Pc"], "yes");
        EXPECT_EQ(response.body(), whole);
        EXPECT_EQ(response.chunked(), !c.with_length);
        if (c.name.starts_with("GET")) {
            EXPECT_TRUE(has_header(head.headers, "Origin", "http://supporter.example"));
            EXPECT_TRUE(has_header(head.headers, "Cookie", "a=b"));
            EXPECT_TRUE(has_header(head.headers, "X-Twice", "1") && has_header(head.headers, "X-Twice", "2"));
        }
    }
}

TEST(SupporterHttp, AStreamErrorIsA502BeforeTheHeadAndAnAbortedConnectionAfter) {
    Session s(true);
    for (const bool after_head : {false, true}) {
        SCOPED_TRACE(after_head ? "after the head" : "before the head");
        Browser browser(s.rt, s.relay->port());
        auto answer = std::async(std::launch::async, [&] { return browser.exchange(Browser::get(s.url())); });
        const auto id = s.pc.stream_frame().stream_id;
        body_until_end(s.pc, id);
        if (after_head) {
            s.pc.send(response_head(id, 200, {}));
            s.pc.send(frame(Kind::HttpBody, id, "part"));
        }
        s.pc.send(frame(Kind::StreamError, id, "local pylk http request failed"));
        auto [ec, response] = answer.get();
        if (after_head) {
            EXPECT_TRUE(ec);  // the chunked body never ends
        } else {
            ASSERT_FALSE(ec) << ec.message();
            EXPECT_EQ(response.result_int(), 502);
            EXPECT_NE(response.body().find("local pylk http request failed"), std::string::npos);
        }
    }
}

TEST(SupporterHttp, ABrowserThatLeavesBecomesAStreamErrorAtThePc) {
    Session s(true);
    for (const bool after_head : {false, true}) {
        SCOPED_TRACE(after_head ? "after the head" : "before the head");
        Browser browser(s.rt, s.relay->port());
        browser.send(Browser::get(s.url("ws-page")));
        const auto id = s.pc.stream_frame().stream_id;
        body_until_end(s.pc, id);
        if (after_head) s.pc.send(response_head(id, 200, {}));
        browser.close();
        auto f = s.pc.stream_frame();
        EXPECT_EQ(f.kind, Kind::StreamError);
        EXPECT_EQ(f.stream_id, id);
    }
}

TEST(SupporterHttp, ALargeAnswerThroughBackPressureArrivesWholeAndInOrder) {
    Session s(true);
    Browser browser(s.rt, s.relay->port());
    browser.send(Browser::get(s.url("big")));
    const auto id = s.pc.stream_frame().stream_id;
    body_until_end(s.pc, id);
    // Far more than the relay's queues hold: the PC's sending waits on the browser.
    constexpr int pieces = 300;
    std::string expected;
    for (int i = 0; i < pieces; ++i) expected += std::string(32 * 1024, static_cast<char>('a' + i % 26));
    auto sending = std::async(std::launch::async, [&] {
        s.pc.send(response_head(id, 200, {{"Content-Length", std::to_string(expected.size())}}));
        for (int i = 0; i < pieces; ++i)
            s.pc.send(frame(Kind::HttpBody, id, expected.substr(std::size_t(i) * 32 * 1024, 32 * 1024)));
        s.pc.send(frame(Kind::HttpEnd, id));
    });
    auto response = s.rt.run([](tcp::socket& socket) -> asio::awaitable<Response> {
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
        co_return parser.release();
    }(browser.socket()));
    sending.get();
    EXPECT_EQ(response.body().size(), expected.size());
    EXPECT_TRUE(response.body() == expected);
}

TEST(SupporterHttp, ThePcsAnswerHeadNeverSplitsALineNorFramesTheAnswer) {
    Session s(true);
    Browser browser(s.rt, s.relay->port());
    auto answer = std::async(std::launch::async, [&] { return browser.exchange(Browser::get(s.url())); });
    const auto id = s.pc.stream_frame().stream_id;
    body_until_end(s.pc, id);
    s.pc.send(response_head(id, 200,
                            {{"X-Split", "a\r\nInjected: 1"},
                             {"X-Bad\nName", "v"},
                             {"Transfer-Encoding", "gzip"},
                             {"Connection", "close"},
                             {"X-Kept", "k"}}));
    s.pc.send(frame(Kind::HttpBody, id, "body"));
    s.pc.send(frame(Kind::HttpEnd, id));
    auto [ec, response] = answer.get();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(response.body(), "body");
    EXPECT_EQ(response["X-Kept"], "k");
    EXPECT_EQ(response.count("Injected"), 0u);
    EXPECT_EQ(response.count("X-Split"), 0u);
    EXPECT_EQ(response[http::field::transfer_encoding], "chunked");  // the relay's own framing
    EXPECT_TRUE(response.keep_alive());
}

TEST(SupporterHttp, ALargeUploadToAPcThatReadsLateArrivesWholeAndInOrder) {
    Session s(true);
    Browser browser(s.rt, s.relay->port());
    std::string upload;
    for (int i = 0; i < 400; ++i) upload += std::string(32 * 1024, static_cast<char>('A' + i % 26));
    Request post{http::verb::post, s.url("upload"), 11};
    post.set(http::field::host, "127.0.0.1");
    post.body() = upload;
    // The PC reads nothing until the browser has begun: the relay's tunnel queue fills and
    // the upload waits for it.
    auto answer = std::async(std::launch::async, [&] { return browser.exchange(post); });
    auto opened = s.pc.stream_frame();
    ASSERT_EQ(opened.kind, Kind::HttpRequest);
    const std::string received = body_until_end(s.pc, opened.stream_id);
    EXPECT_EQ(received.size(), upload.size());
    EXPECT_TRUE(received == upload);
    s.pc.send(response_head(opened.stream_id, 201, {{"Content-Length", "0"}}));
    s.pc.send(frame(Kind::HttpEnd, opened.stream_id));
    EXPECT_EQ(answer.get().second.result_int(), 201);
}

// A supporter's WebSocket: the handshake runs on its own thread, as it waits for the PC.
struct BrowserWs {
    BrowserWs(AsyncRuntime& rt, std::uint16_t port) : rt(rt), ws(std::make_unique<PlainWs>(rt.executor())) {
        rt.run([](PlainWs& ws, std::uint16_t port) -> asio::awaitable<void> {
            co_await ws.next_layer().async_connect(loopback(port), asio::use_awaitable);
        }(*ws, port));
    }
    std::future<std::pair<beast::error_code, websocket::response_type>> open(std::string target,
                                                                             std::string protocols = {},
                                                                             std::string cookie = {}) {
        return std::async(std::launch::async, [this, target, protocols, cookie] {
            return rt.run(
                [](PlainWs& ws, std::string target, std::string protocols,
                   std::string cookie) -> asio::awaitable<std::pair<beast::error_code, websocket::response_type>> {
                    ws.set_option(websocket::stream_base::decorator([protocols, cookie](websocket::request_type& r) {
                        if (!protocols.empty()) r.set(http::field::sec_websocket_protocol, protocols);
                        if (!cookie.empty()) r.set(http::field::cookie, "nimbra_relay_admission=" + cookie);
                    }));
                    websocket::response_type response;
                    auto [ec] =
                        co_await ws.async_handshake(response, "127.0.0.1", target, asio::as_tuple(asio::use_awaitable));
                    co_return std::pair{ec, response};
                }(*ws, target, protocols, cookie));
        });
    }
    void write(std::string message, bool text) {
        rt.run([](PlainWs& ws, std::string m, bool text) -> asio::awaitable<void> {
            ws.text(text);
            co_await ws.async_write(asio::buffer(m), asio::use_awaitable);
        }(*ws, std::move(message), text));
    }
    // The next message and whether it was text; an error code when the connection ended.
    std::tuple<beast::error_code, std::string, bool> read() {
        return rt.run([](PlainWs& ws) -> asio::awaitable<std::tuple<beast::error_code, std::string, bool>> {
            std::string m;
            auto b = asio::dynamic_buffer(m);
            auto [ec, n] = co_await ws.async_read(b, asio::as_tuple(asio::use_awaitable));
            co_return std::tuple{ec, m, ws.got_text()};
        }(*ws));
    }
    void close(std::uint16_t code, std::string reason) {
        rt.run([](PlainWs& ws, std::uint16_t code, std::string reason) -> asio::awaitable<void> {
            websocket::close_reason r(static_cast<websocket::close_code>(code), reason);
            co_await ws.async_close(r, asio::use_awaitable);
        }(*ws, code, std::move(reason)));
    }
    AsyncRuntime& rt;
    std::unique_ptr<PlainWs> ws;
};

TEST(SupporterWebSocket, OpensAfterThePcWithItsSubprotocolBridgesMessagesAndCloses) {
    Session s(true);
    BrowserWs browser(s.rt, s.relay->port());
    auto handshake = browser.open(s.url("ws?v=1"), "first, second");
    auto opened = s.pc.stream_frame();
    ASSERT_EQ(opened.kind, Kind::WsOpen);
    const auto head = payload_of<WsOpenHead>(opened);
    EXPECT_EQ(head.path_and_query, "/ws?v=1");
    EXPECT_EQ(head.subprotocols, (std::vector<std::string>{"first", "second"}));
    const auto id = opened.stream_id;
    s.pc.send(nimbra::tunnel::ws_opened_frame(id, WsOpenedPayload{"second"}).value());
    auto [ec, response] = handshake.get();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(response[http::field::sec_websocket_protocol], "second");
    EXPECT_EQ(s.pc.next_control<control::ViewerCount>().active, 1u);

    browser.write("hi", true);
    browser.write(std::string("\x00\x01", 2), false);
    EXPECT_EQ(s.pc.stream_frame(), frame(Kind::WsText, id, "hi"));
    EXPECT_EQ(s.pc.stream_frame(), frame(Kind::WsBinary, id, std::string("\x00\x01", 2)));
    s.pc.send(frame(Kind::WsText, id, "yo"));
    s.pc.send(frame(Kind::WsBinary, id, "\xff"));
    EXPECT_EQ(browser.read(), std::make_tuple(beast::error_code{}, std::string("yo"), true));
    EXPECT_EQ(browser.read(), std::make_tuple(beast::error_code{}, std::string("\xff"), false));

    browser.close(4000, "bye");
    auto closed = s.pc.stream_frame();
    EXPECT_EQ(closed.kind, Kind::WsClose);
    EXPECT_EQ(payload_of<WsClosePayload>(closed), (WsClosePayload{4000, "bye"}));
    EXPECT_EQ(s.pc.next_control<control::ViewerCount>().active, 0u);
}

TEST(SupporterWebSocket, EndsFromEitherSide) {
    Session s(true);
    struct Case {
        std::string name;
        std::function<void(FakePc&, std::uint32_t)> pc_side;  // after the open
        std::function<void(BrowserWs&, FakePc&, std::uint32_t)> check;
    };
    const Case cases[] = {
        {"PC closes without a code", [](FakePc& pc, std::uint32_t id) { pc.send(frame(Kind::WsClose, id)); },
         [](BrowserWs& b, FakePc&, std::uint32_t) {
             auto [ec, m, text] = b.read();
             EXPECT_EQ(ec, websocket::error::closed);
             EXPECT_EQ(b.ws->reason().code, websocket::close_code::none);
         }},
        {"PC closes with 1000",
         [](FakePc& pc, std::uint32_t id) { pc.send(frame(Kind::WsClose, id, close_payload(1000, "done"))); },
         [](BrowserWs& b, FakePc&, std::uint32_t) {
             auto [ec, m, text] = b.read();
             EXPECT_EQ(ec, websocket::error::closed);
             EXPECT_EQ(b.ws->reason().code, 1000);
             EXPECT_EQ(std::string(b.ws->reason().reason.c_str()), "done");
         }},
        {"PC closes with 1006, which no close frame carries",
         [](FakePc& pc, std::uint32_t id) { pc.send(frame(Kind::WsClose, id, close_payload(1006, "abnormal"))); },
         [](BrowserWs& b, FakePc&, std::uint32_t) {
             auto [ec, m, text] = b.read();
             EXPECT_EQ(ec, websocket::error::closed);
             EXPECT_EQ(b.ws->reason().code, websocket::close_code::none);
         }},
        {"PC's stream error drops the browser",
         [](FakePc& pc, std::uint32_t id) { pc.send(frame(Kind::StreamError, id, "gone")); },
         [](BrowserWs& b, FakePc&, std::uint32_t) {
             auto [ec, m, text] = b.read();
             EXPECT_TRUE(ec);
         }},
        {"browser leaves without a close", [](FakePc&, std::uint32_t) {},
         [](BrowserWs& b, FakePc& pc, std::uint32_t id) {
             beast::error_code ignored;
             b.ws->next_layer().close(ignored);
             auto f = pc.stream_frame();
             EXPECT_EQ(f.kind, Kind::WsClose);
             EXPECT_EQ(f.stream_id, id);
             EXPECT_EQ(payload_of<WsClosePayload>(f), (WsClosePayload{1001, ""}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BrowserWs browser(s.rt, s.relay->port());
        auto handshake = browser.open(s.url("ws"));
        const auto id = s.pc.stream_frame().stream_id;
        s.pc.send(nimbra::tunnel::ws_opened_frame(id, WsOpenedPayload{}).value());
        auto [ec, response] = handshake.get();
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(response.count(http::field::sec_websocket_protocol), 0u);
        c.pc_side(s.pc, id);
        c.check(browser, s.pc, id);
        EXPECT_EQ(s.pc.next_control<control::ViewerCount>().active, 1u);
        EXPECT_EQ(s.pc.next_control<control::ViewerCount>().active, 0u);
    }
    // A stream error before the open answers the upgrade with 502.
    BrowserWs refused(s.rt, s.relay->port());
    auto handshake = refused.open(s.url("ws"));
    const auto id = s.pc.stream_frame().stream_id;
    s.pc.send(frame(Kind::StreamError, id, "local pylk websocket failed"));
    auto [ec, response] = handshake.get();
    EXPECT_TRUE(ec);
    EXPECT_EQ(response.result_int(), 502);
}

// A browser killed while the relay waits to write to it (the write fails before the read):
// the PC still hears that the supporter left, or its stream runs on for the rest of the
// connection, unread, costing both sides the CPU of a full-speed stream.
TEST(SupporterWebSocket, ABrowserKilledInTheMiddleOfAWriteIsAnEndAtThePc) {
    Session s(true);
    BrowserWs browser(s.rt, s.relay->port());
    auto handshake = browser.open(s.url("ws"));
    const auto id = s.pc.stream_frame().stream_id;
    s.pc.send(nimbra::tunnel::ws_opened_frame(id, WsOpenedPayload{}).value());
    ASSERT_FALSE(handshake.get().first);
    EXPECT_EQ(s.pc.next_control<control::ViewerCount>().active, 1u);

    // The browser reads nothing, so the PC's messages fill every buffer up to its own.
    std::atomic<int> sent{0};
    auto sending = std::async(std::launch::async, [&] {
        const std::string message(64 * 1024, 'm');
        for (int i = 0; i < 512; ++i, ++sent) s.pc.send(frame(Kind::WsBinary, id, message));
    });
    int before = -1;
    const bool held = test_support::eventually([&] {
        std::this_thread::sleep_for(100ms);
        return std::exchange(before, sent.load()) == sent.load();
    });
    ASSERT_TRUE(held);
    ASSERT_LT(sent.load(), 512) << "nothing held the PC back: the relay's write never waited";
    beast::error_code ignored;
    browser.ws->next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    browser.ws->next_layer().close(ignored);  // a reset, no close
    sending.get();                            // the relay drops the rest of the ended stream

    EXPECT_EQ(s.pc.next_control<control::ViewerCount>().active, 0u);
    ASSERT_TRUE(s.pc.has_stream_frame()) << "the PC was not told that the supporter left";
    auto f = s.pc.stream_frame();
    EXPECT_EQ(f.kind, Kind::WsClose);
    EXPECT_EQ(f.stream_id, id);
    EXPECT_EQ(payload_of<WsClosePayload>(f), (WsClosePayload{1001, ""}));
}

TEST(SupporterConsent, WaitingPageThenAcceptDeclineAndDisconnect) {
    Session s(false);
    // A browser not admitted: a waiting page that retries, a cookie, and one request to the user.
    Browser ana(s.rt, s.relay->port());
    auto waiting = ana.must(Browser::get(s.url("?name=Ana%20B&email=ana%40example.org")));
    EXPECT_EQ(waiting.result_int(), 200);
    EXPECT_NE(waiting.body().find("http-equiv=\"refresh\""), std::string::npos);
    const std::string cookie = cookie_of(waiting);
    ASSERT_FALSE(cookie.empty()) << waiting;
    auto asked = s.pc.next_control<control::SessionRequest>();
    EXPECT_EQ(asked.supporter_name, "Ana B");
    EXPECT_EQ(asked.supporter_email, "ana@example.org");
    EXPECT_EQ(ana.must(Browser::get(s.url("?name=Ana%20B"), cookie)).result_int(), 200);  // still waiting
    BrowserWs early(s.rt, s.relay->port());
    auto [early_ec, early_response] = early.open(s.url("ws"), {}, cookie).get();
    EXPECT_EQ(early_response.result_int(), 403);

    s.pc.send(ControlMsg{control::SessionDecision{asked.request_id, true}});
    ASSERT_TRUE(test_support::eventually([&] { return s.relay->sessions()[0].admitted == 1; }));
    auto admitted = std::async(std::launch::async, [&] { return ana.exchange(Browser::get(s.url(), cookie)); });
    const auto id = s.pc.stream_frame().stream_id;
    body_until_end(s.pc, id);
    s.pc.send(response_head(id, 204, {}));
    s.pc.send(frame(Kind::HttpEnd, id));
    EXPECT_EQ(admitted.get().second.result_int(), 204);

    // Another browser, without a name: "Supporter"; declined: 403.
    Browser bo(s.rt, s.relay->port());
    const std::string bo_cookie = cookie_of(bo.must(Browser::get(s.url())));
    auto bo_asked = s.pc.next_control<control::SessionRequest>();
    EXPECT_EQ(bo_asked.supporter_name, "Supporter");
    EXPECT_EQ(bo_asked.supporter_email, "");
    s.pc.send(ControlMsg{control::SessionDecision{bo_asked.request_id, false}});
    ASSERT_TRUE(test_support::eventually([&] { return s.relay->sessions()[0].requests[1].accepted.has_value(); }));
    EXPECT_EQ(bo.must(Browser::get(s.url(), bo_cookie)).result_int(), 403);

    // Ana's WebSocket open, then the user disconnects everyone: closed, admission withdrawn.
    BrowserWs ws(s.rt, s.relay->port());
    auto handshake = ws.open(s.url("ws"), {}, cookie);
    const auto ws_id = s.pc.stream_frame().stream_id;
    s.pc.send(nimbra::tunnel::ws_opened_frame(ws_id, WsOpenedPayload{}).value());
    ASSERT_FALSE(handshake.get().first);
    s.pc.send(ControlMsg{control::DisconnectViewers{}});
    auto [ec, m, text] = ws.read();
    EXPECT_TRUE(ec);
    ASSERT_TRUE(test_support::eventually([&] { return s.relay->sessions()[0].viewers == 0; }));
    Browser again(s.rt, s.relay->port());
    auto after = again.must(Browser::get(s.url(), cookie));
    EXPECT_EQ(after.result_int(), 200);  // the waiting page: a new request to the user
    EXPECT_FALSE(cookie_of(after).empty());
    s.pc.next_control<control::SessionRequest>();

    // Auto-accept on: anyone gets in.
    s.pc.send(ControlMsg{control::UpdateAutoAccept{true}});
    ASSERT_TRUE(test_support::eventually([&] { return s.relay->sessions()[0].auto_accept; }));
    Browser anyone(s.rt, s.relay->port());
    anyone.send(Browser::get(s.url()));
    EXPECT_EQ(s.pc.stream_frame().kind, Kind::HttpRequest);
}

// One keep-alive connection may ask for several sessions: each request goes to the PC of the
// code it names and is admitted by that session alone, never sent to a session the
// connection asked for before.
TEST(SupporterConsent, EachRequestGoesToTheSessionOfItsOwnCode) {
    Session a(false);
    FakePc pc_b(a.rt, a.relay->port());
    const auto b = pc_b.register_as(register_msg(std::nullopt, std::nullopt, true));
    Browser browser(a.rt, a.relay->port());
    EXPECT_EQ(browser.must(Browser::get(a.url())).result_int(), 200);  // A's waiting page
    a.pc.next_control<control::SessionRequest>();
    auto answer = std::async(std::launch::async, [&] { return browser.exchange(Browser::get(b.viewer_path + "x")); });
    auto opened = [&](std::size_t i) { return a.relay->sessions()[i].streams_opened; };
    ASSERT_TRUE(test_support::eventually([&] { return opened(0) + opened(1) == 1; }));
    ASSERT_EQ(opened(0), 0u) << "a request for B's code went to A's PC";
    const auto id = pc_b.stream_frame().stream_id;
    body_until_end(pc_b, id);
    pc_b.send(response_head(id, 204, {}));
    pc_b.send(frame(Kind::HttpEnd, id));
    EXPECT_EQ(answer.get().second.result_int(), 204);
}

TEST(SupporterHooks, IgnoreConsentReuseAStreamIdAndAbortALiveStream) {
    RelayOptions options;
    options.ignore_consent = true;
    Session s(false, options);
    Browser first(s.rt, s.relay->port());
    first.send(Browser::get(s.url("one")));
    const auto id = s.pc.stream_frame().stream_id;  // in without consent
    body_until_end(s.pc, id);
    ASSERT_TRUE(s.relay->reuse_stream_id(1, id));
    Browser second(s.rt, s.relay->port());
    auto answer = std::async(std::launch::async, [&] { return second.exchange(Browser::get(s.url("two"))); });
    auto reused = s.pc.stream_frame();
    EXPECT_EQ(reused.stream_id, id);
    EXPECT_EQ(payload_of<HttpRequestHead>(reused).path_and_query, "/two");
    body_until_end(s.pc, id);
    // The id's frames now reach the newer stream; the older one is dropped without a word to the PC.
    ASSERT_TRUE(s.relay->abort_stream(1, id, "relay gave up"));
    auto error = s.pc.stream_frame();
    EXPECT_EQ(error, frame(Kind::StreamError, id, "relay gave up"));
    auto [ec, response] = answer.get();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(response.result_int(), 502);
    EXPECT_FALSE(s.relay->abort_stream(7, id, "no such connection"));
}

TEST(RelayRoutes, OtherPathsGoToTheRouteHookElse404AndSessionsNeedTheirCode) {
    RelayOptions options;
    options.route = [](const nimbra::relay::HttpRequest& request) -> std::optional<nimbra::relay::HttpResponse> {
        if (request.target() != "/api/echo") return std::nullopt;
        nimbra::relay::HttpResponse answer{http::status::ok, request.version()};
        answer.body() = "echo:" + request.body();
        answer.prepare_payload();
        return answer;
    };
    Session s(true, options);
    struct Case {
        std::string target, body;
        unsigned status;
        std::string answer;
    };
    const Case cases[] = {
        {"/api/echo", "x", 200, "echo:x"},
        {"/api/other", "", 404, ""},
        {"/s/000000x/", "", 404, ""},  // no such session
        {"/s/" + s.registered.session_code, "", 308, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Browser browser(s.rt, s.relay->port());
        Request request = Browser::get(c.target);
        request.body() = c.body;
        auto response = browser.must(request);
        EXPECT_EQ(response.result_int(), c.status);
        if (!c.answer.empty()) {
            EXPECT_EQ(response.body(), c.answer);
        }
        if (c.status == 308) {
            EXPECT_EQ(response[http::field::location], s.registered.viewer_path);
        }
    }
    EXPECT_EQ(s.relay->connections().size(), 2u);  // the PC's, and the 404 of /api/other
}

}  // namespace
}  // namespace relay_test
