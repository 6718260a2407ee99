// What one client address may ask of our relay and what it keeps per session: budgets per
// address, one waiting request per client, a bounded number per PC, bounded bookkeeping.
// Clients come from distinct loopback addresses (127.0.0.2, 127.0.0.3, ...) over real sockets.
#include "client_limits.h"
#include "relay.h"
#include "supporter_session.h"

#include <gtest/gtest.h>

#include <future>

namespace relay_test {
namespace {

using namespace std::chrono_literals;
using nimbra::relay::AddressBuckets;
using nimbra::relay::client_key;
using nimbra::relay::SupporterLimits;

TEST(AddressBuckets, ABurstThenOneTokenPerIntervalPerClient) {
    const auto t0 = AddressBuckets::Clock::time_point{} + 1h;
    AddressBuckets buckets(3, 10s, 100);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(buckets.spend("a", t0)) << i;
    auto refused = buckets.spend("a", t0);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, 10s);
    EXPECT_EQ(buckets.empty_for("a", t0 + 4s), 6s);
    EXPECT_FALSE(buckets.spend("b", t0)) << "another client has its own budget";
    EXPECT_FALSE(buckets.empty_for("a", t0 + 10s));
    EXPECT_FALSE(buckets.spend("a", t0 + 10s));
    EXPECT_TRUE(buckets.spend("a", t0 + 10s));
    // A long pause fills the bucket to its burst, no further.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(buckets.spend("a", t0 + 1h)) << i;
    EXPECT_TRUE(buckets.spend("a", t0 + 1h));
    // Looking does not spend.
    AddressBuckets look(1, 1s, 100);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(look.empty_for("c", t0));
    EXPECT_FALSE(look.spend("c", t0));
    EXPECT_TRUE(look.empty_for("c", t0));
}

TEST(AddressBuckets, RemembersABoundedNumberOfClientsAndForgetsNoneThatHasSpent) {
    const auto t0 = AddressBuckets::Clock::time_point{} + 1h;
    AddressBuckets buckets(2, 1h, 3);
    EXPECT_FALSE(buckets.spend("a", t0));
    EXPECT_FALSE(buckets.spend("a", t0));
    EXPECT_TRUE(buckets.spend("a", t0));
    // Many others, one token each: two are remembered; for the rest there is no room while
    // every remembered client has spent, and they are told when there will be.
    for (int i = 0; i < 1000; ++i) {
        SCOPED_TRACE(i);
        const auto refused = buckets.spend("x" + std::to_string(i), t0 + std::chrono::seconds(i));
        if (i < 2) {
            EXPECT_FALSE(refused);
        } else {
            ASSERT_TRUE(refused);
            EXPECT_EQ(*refused, 1h - std::chrono::seconds(i));
        }
    }
    EXPECT_EQ(buckets.size(), 3u);
    EXPECT_TRUE(buckets.empty_for("a", t0 + 30min)) << "spent: still remembered";
    EXPECT_FALSE(buckets.empty_for("x500", t0)) << "a client not remembered has its whole budget";
    // A client whose bucket is full again makes room for a new one; spent ones stay.
    EXPECT_FALSE(buckets.spend("y", t0 + 1h));
    EXPECT_EQ(buckets.size(), 3u);
    EXPECT_FALSE(buckets.spend("a", t0 + 1h)) << "one token back after an interval";
    EXPECT_TRUE(buckets.spend("a", t0 + 1h)) << "and no more: its spending was not forgotten";
    EXPECT_FALSE(buckets.spend("x1", t0 + 1h)) << "x1 had a token left";
}

TEST(ClientKey, IPv4AloneAndIPv6ByItsNetwork) {
    struct Case {
        std::string address, key;
    };
    const Case cases[] = {
        {"127.0.0.2", "127.0.0.2"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
    };
    for (const auto& c : cases) EXPECT_EQ(client_key(asio::ip::make_address(c.address)), c.key) << c.address;
}

// The answers a client at `source` gets for `target`, each on a connection of its own.
Response load(Session& s, const std::string& source, const std::string& target, const std::string& cookie = {}) {
    Browser browser(s.rt, s.relay->port(), source);
    return browser.must(Browser::get(target, cookie));
}

// Whether the PC was asked by the relay more than it is expected: the session requests it got
// until the answer to a heartbeat.
std::size_t requests_at_pc(FakePc& pc) {
    pc.send(ControlMsg{control::Heartbeat{}});
    std::size_t asked = 0;
    for (;;) {
        auto msg = pc.control();
        if (std::holds_alternative<control::HeartbeatAck>(msg)) return asked;
        asked += std::holds_alternative<control::SessionRequest>(msg);
    }
}

TEST(SupporterLimits, WrongCodesFromOneAddressAreRefusedWhileTheRightCodeFromAnotherWorks) {
    SupporterLimits limits;
    limits.wrong_codes_burst = 5;
    limits.wrong_code_interval = 1h;  // no token comes back during the test
    Session s(true, with_limits(limits));
    const std::string guesser = "127.0.0.2";
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(load(s, guesser, "/s/" + std::to_string(900000 + i) + "/").result_int(), 404);
    }
    struct Case {
        std::string name, target;
    };
    const Case refused[] = {
        {"another wrong code", "/s/900099/"},
        {"the right code: guessing learns nothing", s.url()},
        {"a WebSocket upgrade", s.url("ws")},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto answer = load(s, guesser, c.target);
        EXPECT_EQ(answer.result_int(), 429);
        EXPECT_EQ(answer[http::field::retry_after], "3600");
        EXPECT_FALSE(answer.keep_alive());
    }
    EXPECT_EQ(s.relay->sessions()[0].streams_opened, 0u);

    // Another address with the right code reaches the PC (auto-accept is on).
    Browser other(s.rt, s.relay->port(), "127.0.0.3");
    auto answer = std::async(std::launch::async, [&] { return other.exchange(Browser::get(s.url("x"))); });
    const auto id = s.pc.stream_frame().stream_id;
    body_until_end(s.pc, id);
    s.pc.send(response_head(id, 204, {}));
    s.pc.send(frame(Kind::HttpEnd, id));
    EXPECT_EQ(answer.get().second.result_int(), 204);
}

TEST(SupporterLimits, AFloodOfPageLoadsLeavesOneWaitingRequestAndTheSessionsStateFlat) {
    SupporterLimits limits;
    limits.requests_burst = 50;
    limits.request_interval = 1h;
    Session s(false, with_limits(limits));
    std::map<unsigned, int> statuses;
    for (int i = 0; i < 400; ++i) {
        auto answer = load(s, "127.0.0.2", s.url("?name=Flood" + std::to_string(i)));
        ++statuses[answer.result_int()];
        if (answer.result_int() == 429) {
            EXPECT_FALSE(answer[http::field::retry_after].empty());
        }
    }
    EXPECT_EQ(statuses, (std::map<unsigned, int>{{200, 1}, {429, 399}}));
    EXPECT_EQ(requests_at_pc(s.pc), 1u);
    ASSERT_TRUE(test_support::eventually([&] { return s.relay->sessions()[0].supporter_connections == 0; }));
    const auto session = s.relay->sessions()[0];
    ASSERT_EQ(session.requests.size(), 1u);
    EXPECT_EQ(session.requests[0].supporter_name, "Flood0");
    // The flood spent only its own address's budget.
    EXPECT_EQ(load(s, "127.0.0.3", s.url("?name=Bo")).result_int(), 200);
    EXPECT_EQ(requests_at_pc(s.pc), 1u);
}

TEST(SupporterLimits, OneWaitingRequestPerClientABoundedNumberPerPcAndFewDecisionsKept) {
    SupporterLimits limits;
    limits.waiting_requests = 3;
    limits.decided_requests = 1;
    Session s(false, with_limits(limits));
    const auto client = [](int n) { return "127.0.0." + std::to_string(n); };
    std::vector<std::string> cookies;
    std::vector<control::SessionRequest> asked;
    for (int n = 2; n <= 4; ++n) {
        auto answer = load(s, client(n), s.url("?name=C" + std::to_string(n)));
        EXPECT_EQ(answer.result_int(), 200);
        cookies.push_back(cookie_of(answer));
        asked.push_back(s.pc.next_control<control::SessionRequest>());
    }
    struct Case {
        std::string name, source, cookie;
        unsigned status;
    };
    const Case cases[] = {
        {"a fourth client while three wait", client(5), "", 429},
        {"a waiting client without its cookie", client(2), "", 429},
        {"a waiting client with its cookie", client(2), cookies[0], 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load(s, c.source, s.url(), c.cookie).result_int(), c.status);
    }
    EXPECT_EQ(requests_at_pc(s.pc), 0u);

    // Two declined: the fourth client may ask now; only the latest decision is kept.
    s.pc.send(ControlMsg{control::SessionDecision{asked[0].request_id, false}});
    s.pc.send(ControlMsg{control::SessionDecision{asked[1].request_id, false}});
    ASSERT_TRUE(test_support::eventually([&] { return s.relay->sessions()[0].requests.size() == 2; }));
    EXPECT_EQ(load(s, client(3), s.url(), cookies[1]).result_int(), 403);  // the kept decision
    EXPECT_EQ(load(s, client(5), s.url("?name=C5")).result_int(), 200);
    EXPECT_EQ(s.pc.next_control<control::SessionRequest>().supporter_name, "C5");
    const auto requests = s.relay->sessions()[0].requests;
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].supporter_name, "C3");
    EXPECT_EQ(requests[1].supporter_name, "C4");
    EXPECT_EQ(requests[2].supporter_name, "C5");
}

TEST(SupporterLimits, ASessionHoldsABoundedNumberOfSupporterConnections) {
    SupporterLimits limits;
    limits.connections = 2;
    Session s(true, with_limits(limits));
    std::vector<std::unique_ptr<Browser>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<Browser>(s.rt, s.relay->port()));
        auto answer = std::async(std::launch::async, [&] { return held.back()->exchange(Browser::get(s.url("x"))); });
        const auto id = s.pc.stream_frame().stream_id;
        body_until_end(s.pc, id);
        // Chunked: the browser has the whole answer only once the relay has the PC's end.
        s.pc.send(response_head(id, 200, {}));
        s.pc.send(frame(Kind::HttpEnd, id));
        EXPECT_EQ(answer.get().second.result_int(), 200);  // and kept alive
    }
    auto third = load(s, "127.0.0.1", s.url("x"));
    EXPECT_EQ(third.result_int(), 503);
    EXPECT_FALSE(third[http::field::retry_after].empty());
    held.pop_back();
    ASSERT_TRUE(test_support::eventually([&] { return s.relay->sessions()[0].supporter_connections == 1; }));
    Browser fourth(s.rt, s.relay->port());
    fourth.send(Browser::get(s.url("y")));
    EXPECT_EQ(payload_of<nimbra::tunnel::HttpRequestHead>(s.pc.stream_frame()).path_and_query, "/y");
}

}  // namespace
}  // namespace relay_test
