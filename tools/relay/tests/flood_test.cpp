// Our relay as an operator runs it, attacked from many addresses: guessed codes, waiting
// requests left behind, requests for other paths, registrations, idle and slow connections,
// and more connections than the process has descriptors. Clients come from distinct loopback
// addresses over real sockets. During each flood a supporter with the right code from
// another address still gets in, and what the relay keeps stays bounded.
#include "relay.h"
#include "supporter_session.h"

#include "support/build_file.h"
#include "support/process.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <variant>

namespace relay_test {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using nimbra::relay::ConnectionLimits;
using nimbra::relay::ConnectionRecord;
using nimbra::relay::SupporterLimits;

// The n-th client address: 127.1.x.y, all of them on the loopback interface.
std::string address(int n) { return "127.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1); }

// Runs `work` on the test runtime and gives up after `limit`: its result, or nothing.
template <class T>
std::optional<T> within(AsyncRuntime& rt, std::chrono::milliseconds limit, asio::awaitable<T> work) {
    auto raced = [](asio::awaitable<T> work, std::chrono::milliseconds limit) -> asio::awaitable<std::optional<T>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto done = co_await (std::move(work) || timer.async_wait(asio::use_awaitable));
        if (done.index() == 0) co_return std::get<0>(std::move(done));
        co_return std::nullopt;
    };
    return rt.run(raced(std::move(work), limit), std::chrono::seconds(120));
}

struct Answer {
    unsigned status = 0;  // 0: none came (the connection failed or ended first)
    std::string cookie;
    bool kept_alive = false;
};

// A GET of `target` from `source` on a connection of its own; status 0 when no answer came
// within `limit`.
Answer get_from(AsyncRuntime& rt, std::uint16_t port, const std::string& source, const std::string& target,
                const std::string& cookie = {}, std::chrono::milliseconds limit = 30s) {
    auto work = [](std::uint16_t port, std::string source, Request request) -> asio::awaitable<Answer> {
        tcp::socket s(co_await asio::this_coro::executor);
        s.open(tcp::v4());
        s.bind({asio::ip::make_address(source), 0});
        auto [cec] = co_await s.async_connect(loopback(port), asio::as_tuple(asio::use_awaitable));
        if (cec) co_return Answer{};
        request.prepare_payload();
        auto [wec, wn] = co_await http::async_write(s, request, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return Answer{};
        beast::flat_buffer buffer;
        Response response;
        auto [rec, rn] = co_await http::async_read(s, buffer, response, asio::as_tuple(asio::use_awaitable));
        if (rec) co_return Answer{};
        co_return Answer{response.result_int(), cookie_of(response), response.keep_alive()};
    };
    return within(rt, limit, work(port, source, Browser::get(target, cookie))).value_or(Answer{});
}

// A connection from `source` that sends nothing (or only `bytes`, a head that never ends).
std::unique_ptr<tcp::socket> idle_from(AsyncRuntime& rt, std::uint16_t port, const std::string& source,
                                       std::string bytes = {}) {
    auto s = std::make_unique<tcp::socket>(rt.executor());
    s->open(tcp::v4());
    s->bind({asio::ip::make_address(source), 0});
    rt.run([](tcp::socket& s, std::uint16_t port, std::string bytes) -> asio::awaitable<void> {
        co_await s.async_connect(loopback(port), asio::use_awaitable);
        if (!bytes.empty()) co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
    }(*s, port, std::move(bytes)));
    return s;
}

// Whether the relay closes `s` within `limit` (whatever it sent before).
bool closed_within(AsyncRuntime& rt, tcp::socket& s, std::chrono::milliseconds limit) {
    auto work = [](tcp::socket& s) -> asio::awaitable<bool> {
        char sink[4096];
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return true;
        }
    };
    return within(rt, limit, work(s)).has_value();
}

// A PC's tunnel, connected and registered.
struct Registered {
    std::shared_ptr<PlainWs> ws;
    control::Registered answer;
};

// Connects as a PC and registers; nothing when no answer came within `limit`.
std::optional<Registered> register_within(AsyncRuntime& rt, std::uint16_t port, std::chrono::milliseconds limit) {
    auto work = [](std::uint16_t port) -> asio::awaitable<Registered> {
        auto ws = co_await open_plain(port);
        co_await send_binary(*ws, nimbra::tunnel::encode_frame(control_frame_of(ControlMsg{register_msg()})));
        auto got = co_await read_frame_of(*ws);
        if (!got || !*got || !**got) throw std::runtime_error("no answer to register");
        auto msg = nimbra::tunnel::parse_tunnel_payload<ControlMsg>(***got);
        if (!msg || !std::holds_alternative<control::Registered>(*msg)) throw std::runtime_error("no registered");
        co_return Registered{std::move(ws), std::get<control::Registered>(*msg)};
    };
    return within(rt, limit, work(port));
}

// The right code from a client the relay has not seen: the waiting page with its cookie (the
// PC is asked), as a supporter would be answered at any time.
void right_code_works(Session& s, const std::string& source) {
    const auto answer = get_from(s.rt, s.relay->port(), source, s.url("?name=Rightful"));
    EXPECT_EQ(answer.status, 200u) << "the right code from " << source;
    EXPECT_FALSE(answer.cookie.empty());
}

TEST(RelayFloods, AnAddressThatSpentItsGuessesStaysRefusedWhileManyOthersGuess) {
    SupporterLimits limits;
    limits.wrong_codes_burst = 2;
    limits.wrong_code_interval = 1h;
    limits.clients_tracked = 8;          // far fewer than the addresses that guess
    limits.failed_lookups_burst = 1000;  // neither the relay-wide bound nor the request budget
    limits.request_interval = 0ms;       // is the point here
    limits.waiting_requests = 10;
    Session s(false, with_limits(limits));
    const auto port = s.relay->port();
    const std::string guesser = address(1);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(get_from(s.rt, port, guesser, "/s/90000" + std::to_string(i) + "/").status, 404u);
    EXPECT_EQ(get_from(s.rt, port, guesser, "/s/900009/").status, 429u);
    for (int n = 10; n < 40; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(get_from(s.rt, port, address(n), "/s/91" + std::to_string(1000 + n) + "/").status, 404u);
    }
    // Still spent: neither a wrong code nor the right one gets an answer that tells them apart.
    EXPECT_EQ(get_from(s.rt, port, guesser, "/s/900010/").status, 429u);
    EXPECT_EQ(get_from(s.rt, port, guesser, s.url()).status, 429u);
    right_code_works(s, address(100));
}

TEST(RelayFloods, GuessingFromManyAddressesIsHeldToTheRelaysPaceAndLearnsNothing) {
    SupporterLimits limits;
    limits.wrong_codes_burst = 3;
    limits.wrong_code_interval = 1h;
    limits.failed_lookups_burst = 20;
    limits.failed_lookup_interval = 1h;
    limits.waiting_requests = 10;
    Session s(false, with_limits(limits));
    const auto port = s.relay->port();
    // A supporter whose request waits for the user from before the attack.
    const auto waiting = get_from(s.rt, port, address(1), s.url("?name=Waiting"));
    ASSERT_EQ(waiting.status, 200u);
    ASSERT_FALSE(waiting.cookie.empty());
    // Ten addresses, each within its own budget, spend the relay's together.
    for (int n = 10; n < 20; ++n) {
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(n * 10 + i);
            EXPECT_EQ(get_from(s.rt, port, address(n), "/s/8" + std::to_string(10000 + n * 10 + i) + "/").status, 404u);
        }
    }
    struct Case {
        std::string name, source, target, cookie;
        unsigned status;
    };
    const Case cases[] = {
        {"a wrong code from a new address", address(30), "/s/700000/", "", 429},
        {"the right code from a new address: a guess must not tell it apart", address(31), s.url(), "", 429},
        {"the right code with a cookie the session never gave", address(32), s.url(), std::string(32, 'a'), 429},
        {"the waiting supporter's page, with its cookie", address(1), s.url(), waiting.cookie, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_from(s.rt, port, c.source, c.target, c.cookie).status, c.status);
    }
    EXPECT_EQ(s.relay->sessions()[0].requests.size(), 1u) << "no request of the attack reached the user";
}

TEST(RelayFloods, AWaitingRequestGoesWithItsBrowserWhileOneThatKeepsAskingStays) {
    SupporterLimits limits;
    limits.waiting_requests = 2;
    limits.waiting_expiry = 3s;
    Session s(false, with_limits(limits));
    const auto port = s.relay->port();
    const auto stays = get_from(s.rt, port, address(1), s.url("?name=Stays"));
    const auto leaves = get_from(s.rt, port, address(2), s.url("?name=Leaves"));
    ASSERT_EQ(stays.status, 200u);
    ASSERT_EQ(leaves.status, 200u);
    EXPECT_EQ(get_from(s.rt, port, address(3), s.url("?name=Later")).status, 429u) << "two wait";
    // The first browser keeps reloading its page as the waiting page does; the second left.
    bool in = false;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!in && std::chrono::steady_clock::now() < until) {
        const auto again = get_from(s.rt, port, address(1), s.url(), stays.cookie);
        ASSERT_EQ(again.status, 200u) << "the browser that keeps asking keeps its request";
        EXPECT_TRUE(again.cookie.empty()) << "and asks nothing new";
        in = get_from(s.rt, port, address(3), s.url("?name=Later")).status == 200u;
        if (!in) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(in) << "the place of the browser that left never came free";
    std::vector<std::string> names;
    const auto sessions = s.relay->sessions();
    for (const auto& r : sessions[0].requests) names.push_back(r.supporter_name);
    EXPECT_EQ(names, (std::vector<std::string>{"Stays", "Later"}));
}

TEST(RelayFloods, RequestsForOtherPathsLeaveABoundedNumberOfRecords) {
    RelayOptions options;
    options.ended_records_kept = 20;
    Session s(false, options);
    const auto port = s.relay->port();
    std::atomic<int> done{0};
    std::atomic<int> not_found{0};
    auto flood = std::async(std::launch::async, [&] {
        for (int i = 0; i < 400; ++i) {
            not_found += get_from(s.rt, port, address(10 + i % 20), "/other/" + std::to_string(i)).status == 404u;
            ++done;
        }
    });
    ASSERT_TRUE(test_support::eventually([&] { return done >= 100; }));
    right_code_works(s, address(100));
    flood.get();
    EXPECT_EQ(not_found, 400);
    // The last request's record ends a moment after its answer has arrived here.
    std::vector<ConnectionRecord> records;
    EXPECT_TRUE(test_support::eventually([&] {
        records = s.relay->connections();
        return std::count_if(records.begin(), records.end(), [](const auto& r) { return r.open; }) == 1;
    }));
    EXPECT_LE(records.size(), 21u) << "the PC's open connection and the latest 20 ended";
    EXPECT_TRUE(records.front().open) << "the PC's own record stays";
    EXPECT_EQ(records.back().target, "/other/399");
}

TEST(RelayFloods, RegistrationsOnOneConnectionLeaveABoundedNumberOfSessions) {
    RelayOptions options;
    options.idle_sessions_kept = 10;
    options.record_messages = false;
    Session s(false, options);
    FakePc flooder(s.rt, s.relay->port());
    std::atomic<int> done{0};
    std::string last;
    auto flood = std::async(std::launch::async, [&] {
        for (int i = 0; i < 300; ++i) {
            last = flooder.register_as(register_msg()).session_id;
            ++done;
        }
    });
    ASSERT_TRUE(test_support::eventually([&] { return done >= 100; }));
    right_code_works(s, address(100));
    flood.get();
    const auto sessions = s.relay->sessions();
    EXPECT_LE(sessions.size(), 12u) << "the two served and the latest 10 left";
    ASSERT_FALSE(sessions.empty());
    EXPECT_EQ(sessions.front().session_id, s.registered.session_id) << "a served session is never forgotten";
    EXPECT_EQ(sessions.back().session_id, last);
    for (const auto& session : sessions) {
        if (session.session_id != s.registered.session_id && session.session_id != last) {
            EXPECT_EQ(session.connection, 0u) << "a connection serves only the session it registered last";
        }
    }
    for (const auto& record : s.relay->connections()) {
        EXPECT_TRUE(record.received.empty());
        EXPECT_TRUE(record.sent.empty());
        EXPECT_TRUE(record.control.empty());
    }
    right_code_works(s, address(101));
}

TEST(RelayFloods, ConnectionsWithoutARequestHeadAreClosedAtTheirDeadline) {
    RelayOptions options;
    options.connection_limits.head = 500ms;
    options.connection_limits.idle = 500ms;
    Session s(false, options);
    const auto port = s.relay->port();
    struct Case {
        std::string name, bytes;
        bool kept_alive_after_an_answer = false;
    };
    const Case cases[] = {
        {"nothing sent", ""},
        {"a head that never ends", "GET /s/" + s.registered.session_code + "/ HTTP/1.1\r\nHost: x\r\nX-Pad: aaaa"},
        {"kept alive after an answer", "", true},
    };
    int n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<tcp::socket> socket;
        if (c.kept_alive_after_an_answer) {
            auto browser = std::make_unique<Browser>(s.rt, port, address(n++));
            EXPECT_TRUE(browser->must(Browser::get(s.url())).keep_alive());
            EXPECT_TRUE(closed_within(s.rt, browser->socket(), 30s));
        } else {
            socket = idle_from(s.rt, port, address(n++), c.bytes);
            EXPECT_TRUE(closed_within(s.rt, *socket, 30s));
        }
    }
    right_code_works(s, address(100));
}

TEST(RelayFloods, ConnectionsAreCappedPerAddressAndInAllTheLongestWaitingGoingFirst) {
    RelayOptions options;
    options.connection_limits.per_client = 4;
    options.connection_limits.total = 12;
    options.connection_limits.head = 1h;  // only the caps close connections here
    Session s(false, options);
    const auto port = s.relay->port();
    std::vector<std::unique_ptr<tcp::socket>> first;
    for (int i = 0; i < 4; ++i) first.push_back(idle_from(s.rt, port, address(1)));
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto beyond = idle_from(s.rt, port, address(1));
        EXPECT_TRUE(closed_within(s.rt, *beyond, 30s)) << "a fifth connection from one address";
    }
    // Idle connections from many addresses fill the relay: the longest waiting make room for
    // each newcomer, so that a supporter still gets in.
    std::vector<std::unique_ptr<tcp::socket>> many;
    for (int n = 10; n < 40; ++n) many.push_back(idle_from(s.rt, port, address(n)));
    right_code_works(s, address(100));
    for (std::size_t i = 0; i < first.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(closed_within(s.rt, *first[i], 30s)) << "the earliest idle connections went first";
    }
    int open = 0;
    for (auto& socket : many) open += !closed_within(s.rt, *socket, 200ms);
    EXPECT_LE(open, 11) << "no more than the total, less the PC's connection";
    EXPECT_GE(open, 1);
}

#ifndef _WIN32
// The program with fewer descriptors than the connections it is offered: with the limit
// taken from the descriptor limit, and with a limit set too high, so that accepting fails
// for want of descriptors.
TEST(RelayFloods, TheProgramServesPcsAndSupportersBeyondItsDescriptors) {
    struct Case {
        std::string name;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"the limit from the descriptors", {}},
        {"a limit above the descriptors", {"--max-connections", "100000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncRuntime rt;
        std::vector<std::string> args = {"--nofile=160:160", "--", NIMBRA_RELAY, "--listen", "127.0.0.1:0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        test_support::Process relay({"/usr/bin/prlimit", args, {}});
        const auto port = port_of(wait_for_stdout_line(relay));
        std::vector<std::unique_ptr<tcp::socket>> idle;
        for (int i = 0; i < 400; ++i) idle.push_back(idle_from(rt, port, address(10 + i / 20)));
        const auto registered = register_within(rt, port, 30s);
        ASSERT_TRUE(registered) << "no PC could register: " << relay.stderr_text();
        EXPECT_EQ(get_from(rt, port, address(1), registered->answer.viewer_path).status, 200u) << "a supporter";
        idle.clear();
        expect_polite_stop(relay);
    }
}
#endif

}  // namespace
}  // namespace relay_test
