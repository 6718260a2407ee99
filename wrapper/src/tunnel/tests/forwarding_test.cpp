// HTTP streams through `open_http_stream` against a recording local server.
#include "forwarding_harness.h"

#include "tunnel/forwarding_rules.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nimbra::tunnel::testing {
namespace {

using K = TunnelFrameKind;
using test_support::eventually;

Headers lowered(const Headers& headers) {
    Headers out;
    for (const auto& [n, v] : headers) out.emplace_back(lower(n), v);
    return out;
}

HttpRequestHead get(std::string path, HeaderList headers = {}) { return {"GET", std::move(path), std::move(headers)}; }

TEST(ForwardHttp, OnlyAllowedHeadersReachTheLocalServerWithItsOwnHostAndPassword) {
    const HeaderList relay_headers{{"Host", "relay.example"},
                                   {"ORIGIN", "https://relay.example"},
                                   {"Authorization", "Basic eA=="},
                                   {"Connection", "close"},
                                   {"Keep-Alive", "timeout=1"},
                                   {"TE", "trailers"},
                                   {"Trailer", "x"},
                                   {"Trailers", "x"},
                                   {"Transfer-Encoding", "gzip"},
                                   {"Upgrade", "h2c"},
                                   {"Proxy-Authorization", "p"},
                                   {"Proxy-Authenticate", "p"},
                                   {"X-Utf8", "gr\xc3\xbc\xc3\x9f"},
                                   {"X-Control", "a\x01z"},
                                   {"X-Tab", "a\tb"},
                                   {"X-Empty", ""},
                                   {"X-Rep", "1"},
                                   {"bad name", "v"},
                                   {"X-Rep", "2"},
                                   {"Cookie", "c=1"}};
    struct Case {
        std::string password;
        Headers expected;
    };
    for (const Case& c : {Case{"secret", {{"authorization", "Bearer secret"}}}, Case{"", {}}}) {
        ForwardingHarness h;
        h.target.password = c.password;
        h.http(1, get("/", relay_headers));
        h.table->end_body(1);  // the relay's 0x13
        EXPECT_EQ(kinds(h.until_end(1)), (std::vector{K::HttpResponse, K::HttpBody, K::HttpEnd}));

        Headers expected{{"host", "127.0.0.1:" + std::to_string(h.server.port())}};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        expected.insert(expected.end(),
                        {{"x-tab", "a\tb"}, {"x-empty", ""}, {"x-rep", "1"}, {"x-rep", "2"}, {"cookie", "c=1"}});
        ASSERT_EQ(h.server.requests().size(), 1u);
        EXPECT_EQ(lowered(h.server.requests()[0].headers), expected) << "password '" << c.password << "'";
    }
}

TEST(ForwardHttp, PathFormsAndMethodsGoOutAsGiven) {
    struct Case {
        std::string method, path, target;
    };
    ForwardingHarness h;
    const std::vector<Case> cases{
        {"GET", "", "/"},      {"GET", "a/b?c=1", "/a/b?c=1"}, {"GET", "/x?y=%20z#f", "/x?y=%20z#f"},
        {"PATCH", "/p", "/p"}, {"get", "/lower", "/lower"},    {"M-SEARCH", "/custom", "/custom"}};
    std::uint32_t id = 10;
    for (const Case& c : cases) {
        h.http(id, {c.method, c.path, {}});
        h.table->end_body(id);
        EXPECT_EQ(h.until_end(id).back().kind, K::HttpEnd) << c.method << " " << c.path;
        ++id;
    }
    auto seen = h.server.requests();
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(seen[i].method, cases[i].method);
        EXPECT_EQ(seen[i].target, cases[i].target);
    }
}

TEST(ForwardHttp, ABadMethodOrPathGivesOneStreamErrorAndTheServerSeesNothing) {
    struct Case {
        std::string method, path, text;
    };
    for (const Case& c :
         {Case{"", "/", "invalid http method"}, Case{"GE T", "/", "invalid http method"},
          Case{"GET\r\n", "/", "invalid http method"},
          Case{"GET", "/a HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /b", "build local http request"},
          Case{"GET", "/a b", "build local http request"}, Case{"GET", "/a\tb", "build local http request"}}) {
        ForwardingHarness h;
        h.http(3, {c.method, c.path, {}});
        auto frames = h.until_end(3);
        ASSERT_EQ(kinds(frames), std::vector{K::StreamError});
        EXPECT_EQ(frames[0].payload.text(), c.text);
        EXPECT_TRUE(eventually([&] { return !h.table->contains(3); }));
        EXPECT_EQ(h.server.connections_accepted(), 0);
    }
}

TEST(ForwardHttp, NothingListeningGivesOneStreamError) {
    ForwardingHarness h;
    h.target.port = closed_port();
    h.http(4, get("/"));
    h.table->end_body(4);
    auto frames = h.until_end(4);
    ASSERT_EQ(kinds(frames), std::vector{K::StreamError});
    EXPECT_EQ(frames[0].payload.text(), "local pylk http request failed");
}

TEST(ForwardHttp, AnswersWithoutBodyGiveHeadAndEndOnly) {
    ForwardingHarness h;
    h.http(5, get("/no-content"));
    h.table->end_body(5);
    auto frames = h.until_end(5);
    EXPECT_EQ(kinds(frames), (std::vector{K::HttpResponse, K::HttpEnd}));
    EXPECT_EQ(frames[0].payload.text(), R"({"status":204,"headers":[]})");

    h.http(6, {"HEAD", "/big?n=1000", {}});
    h.table->end_body(6);
    frames = h.until_end(6);
    EXPECT_EQ(kinds(frames), (std::vector{K::HttpResponse, K::HttpEnd}));
    EXPECT_EQ(frames[0].payload.text(), R"({"status":200,"headers":[["content-length","1000"]]})");
}

TEST(ForwardHttp, ResponseHeadersAndEveryBodyFramingAreRelayedByTheRules) {
    ForwardingHarness h;
    h.http(7, get("/odd-headers"));
    h.table->end_body(7);
    auto frames = h.until_end(7);
    ASSERT_EQ(kinds(frames).front(), K::HttpResponse);
    EXPECT_EQ(
        frames[0].payload.text(),
        R"({"status":200,"headers":[["x-plain","yes"],["set-cookie","a=1"],["set-cookie","b=2"],["content-length","2"]]})");

    std::uint32_t id = 8;
    for (const char* path : {"/chunked", "/until-close"}) {
        h.http(id, get(path));
        h.table->end_body(id);
        frames = h.until_end(id);
        ++id;
        ASSERT_EQ(frames.front().kind, K::HttpResponse) << path;
        EXPECT_EQ(frames.front().payload.text(), R"({"status":200,"headers":[]})") << path;
        ASSERT_EQ(frames.back().kind, K::HttpEnd) << path;
        std::string body;
        for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
            EXPECT_EQ(frames[i].kind, K::HttpBody);
            EXPECT_FALSE(frames[i].payload.empty());
            body += frames[i].payload.text();
        }
        EXPECT_EQ(body, "onetwothree") << path;
    }
}

// Every piece the local server writes arrives once and in order: the SHA-256 of what the relay
// got against that of the pattern.
TEST(ForwardHttp, ALargeDownloadArrivesWhole) {
    constexpr std::uint64_t size = 200ull * 1024 * 1024;
    ForwardingHarness h;
    h.http(9, get("/big?n=" + std::to_string(size)));
    h.table->end_body(9);
    ASSERT_EQ(h.next(9).kind, K::HttpResponse);
    Sha256 received;
    std::uint64_t at = 0;
    for (;;) {
        TunnelFrame f = h.next(9);
        if (f.kind != K::HttpBody) {
            EXPECT_EQ(f.kind, K::HttpEnd);
            break;
        }
        ASSERT_FALSE(f.payload.empty());
        received.add(f.payload.text());
        at += f.payload.size();
    }
    EXPECT_EQ(at, size);
    Sha256 expected;
    std::string piece(1 << 20, '\0');
    for (std::uint64_t offset = 0; offset < size; offset += piece.size()) {
        big_pattern_piece(offset, piece);
        expected.add(piece);
    }
    EXPECT_EQ(received.hex(), expected.hex());
}

TEST(ForwardHttp, ADroppedRelayConnectionEndsALongResponseQuietly) {
    ForwardingHarness h;
    h.http(15, get("/big?n=" + std::to_string(1ull << 40)));
    h.table->end_body(15);
    ASSERT_EQ(h.next(15).kind, K::HttpResponse);
    ASSERT_EQ(h.next(15).kind, K::HttpBody);
    h.queue.second.close();                                             // the connection's writer has stopped
    EXPECT_TRUE(eventually([&] { return h.table.use_count() == 1; }));  // the task ended
    EXPECT_FALSE(h.table->contains(15));
    EXPECT_TRUE(eventually([&] { return h.server.connections_closed() == 1; }));
    EXPECT_FALSE(h.queue.second.try_recv());
}

TEST(ForwardHttp, TheRelaysEndOfBodyDuringTheResponseEndsOnlyTheBody) {
    ForwardingHarness h;
    h.http(16, {"POST", "/hold-body", {}});
    h.body(16, "abc");
    EXPECT_EQ(h.next(16).kind, K::HttpResponse);
    EXPECT_EQ(h.next(16).payload.text(), "first");
    h.table->end_body(16);
    TunnelFrame after = h.next(16);
    EXPECT_EQ(after.kind, K::HttpBody);
    EXPECT_EQ(after.payload.text(), "after body 3");
    EXPECT_TRUE(h.table->contains(16));  // still open for the relay's stream error
    EXPECT_FALSE(h.table->copy_http_sender(16));
    h.table->abort(16);
    EXPECT_TRUE(eventually([&] { return h.server.connections_closed() == 1; }));
}

TEST(ForwardHttp, AConnectionWhoseBodyWasStillOpenIsNeverPooled) {
    ForwardingHarness h;
    h.http(17, {"POST", "/respond-first", {}});
    h.body(17, "still coming");
    auto frames = h.until_end(17);
    EXPECT_EQ(kinds(frames), (std::vector{K::HttpResponse, K::HttpBody, K::HttpEnd}));
    EXPECT_TRUE(eventually([&] { return h.server.connections_closed() == 1; }));
    EXPECT_EQ(h.client->idle_count(), 0u);
}

TEST(ForwardHttp, AnIdlePooledConnectionIsClosed) {
    ForwardingHarness h;
    h.client = std::make_shared<LocalHttpClient>(h.runtime.executor(), std::chrono::milliseconds(50));
    h.http(18, get("/"));
    h.table->end_body(18);
    EXPECT_EQ(h.until_end(18).back().kind, K::HttpEnd);
    EXPECT_TRUE(eventually([&] { return h.server.connections_closed() == 1; }));
    EXPECT_EQ(h.client->idle_count(), 0u);
}

TEST(ForwardHttp, UploadsGoWithTheRelaysLengthOrChunked) {
    const std::vector<std::string> chunks{"first piece ", std::string(100000, 'x'), "", "last"};
    std::string whole;
    for (const auto& c : chunks) whole += c;
    for (bool with_length : {true, false}) {
        ForwardingHarness h;
        HeaderList headers;
        if (with_length) headers.emplace_back("Content-Length", std::to_string(whole.size()));
        h.http(11, {"POST", "/upload", headers});
        for (const auto& c : chunks) h.body(11, c);
        h.table->end_body(11);
        auto frames = h.until_end(11);
        ASSERT_EQ(kinds(frames), (std::vector{K::HttpResponse, K::HttpBody, K::HttpEnd})) << with_length;
        EXPECT_EQ(frames[1].payload.text(), std::to_string(whole.size()) + " " + sha256_hex(whole));
        auto seen = h.server.requests();
        ASSERT_EQ(seen.size(), 1u);
        auto headers_seen = lowered(seen[0].headers);
        auto has = [&](const std::string& name, const std::string& value) {
            return std::find(headers_seen.begin(), headers_seen.end(), std::pair(name, value)) != headers_seen.end();
        };
        if (with_length) {
            EXPECT_TRUE(has("content-length", std::to_string(whole.size())));
        } else {
            EXPECT_TRUE(has("transfer-encoding", "chunked"));
        }
        EXPECT_EQ(seen[0].body, whole);
    }
}

TEST(ForwardHttp, ABodyThatEndsShortOrRunsLongFailsTheStreamAndClosesItsConnection) {
    struct Case {
        std::string length;
        std::vector<std::string> chunks;
    };
    for (const Case& c : {Case{"10", {"abc"}}, Case{"3", {"ab", "cdef"}}}) {
        ForwardingHarness h;
        h.http(12, {"POST", "/upload", {{"content-length", c.length}}});
        for (const auto& chunk : c.chunks) h.body(12, chunk);
        h.table->end_body(12);
        auto frames = h.until_end(12);
        ASSERT_EQ(kinds(frames), std::vector{K::StreamError}) << c.length;
        EXPECT_EQ(frames[0].payload.text(), "local pylk http request failed");
        EXPECT_TRUE(eventually([&] { return h.server.connections_closed() == 1; }));
        ASSERT_EQ(h.server.requests().size(), 1u);
        EXPECT_FALSE(h.server.requests()[0].body_complete);
        EXPECT_EQ(h.client->idle_count(), 0u);
    }
}

TEST(ForwardHttp, TheRelaysStreamErrorOrAClearedTableClosesTheLocalConnection) {
    for (bool clear : {false, true}) {
        ForwardingHarness h;
        for (std::uint32_t id : {13u, 14u}) {
            h.http(id, get("/hold"));
            h.table->end_body(id);  // the request body ends; the response goes on
        }
        for (std::uint32_t id : {13u, 14u}) {
            EXPECT_EQ(h.next(id).kind, K::HttpResponse);
            EXPECT_EQ(h.next(id).payload.text(), "first");
        }
        EXPECT_EQ(h.server.connections_closed(), 0);
        if (clear) {
            h.table->clear();
        } else {
            h.table->abort(13);
        }
        const int expected_closed = clear ? 2 : 1;
        EXPECT_TRUE(eventually([&] { return h.server.connections_closed() == expected_closed; })) << clear;
        // Once the aborted tasks are gone, nothing more came for their streams.
        EXPECT_TRUE(eventually([&] { return h.table.use_count() == (clear ? 1 : 2); }));
        EXPECT_FALSE(h.anything_queued());
        EXPECT_EQ(h.client->idle_count(), 0u);
        if (!clear) {
            EXPECT_TRUE(h.table->contains(14));
        }
    }
}

TEST(ForwardHttp, KeptAliveConnectionsAreReusedAndAClosedOneIsNotUsed) {
    ForwardingHarness h;
    for (std::uint32_t id : {20u, 21u}) {
        h.http(id, get("/"));
        h.table->end_body(id);
        EXPECT_EQ(h.until_end(id).back().kind, K::HttpEnd);
        EXPECT_TRUE(eventually([&] { return h.client->idle_count() == 1; }));
    }
    auto seen = h.server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].connection, seen[1].connection);

    // The server closes the kept-alive connection after its answer: the next request goes
    // out on a new connection and succeeds.
    h.http(22, get("/close-after"));
    h.table->end_body(22);
    EXPECT_EQ(h.until_end(22).back().kind, K::HttpEnd);
    ASSERT_TRUE(eventually([&] { return h.server.connections_closed() == 1; }));
    h.http(23, get("/"));
    h.table->end_body(23);
    auto frames = h.until_end(23);
    EXPECT_EQ(kinds(frames), (std::vector{K::HttpResponse, K::HttpBody, K::HttpEnd}));
    seen = h.server.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_NE(seen[3].connection, seen[2].connection);
    EXPECT_EQ(h.server.connections_accepted(), 2);
}

}  // namespace
}  // namespace nimbra::tunnel::testing
