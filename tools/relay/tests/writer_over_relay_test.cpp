// The outgoing writer on a real connection to our relay, over ws and wss: frames of
// several producers arrive one message each, every producer's in its own order.
#include "relay.h"
#include "relay_client.h"

#include "support/async_runtime.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "tunnel/writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <map>

namespace relay_test {
namespace {

using namespace std::chrono_literals;
using nimbra::relay::ConnectionRecord;
using nimbra::relay::Relay;
using nimbra::relay::RelayOptions;
using namespace nimbra::tunnel;
using test_support::AsyncRuntime;

constexpr int producers = 3, each = 200;  // 600 frames: producers also wait for room

// A large payload whose every byte depends on its place: the header and the payload are
// gathered and masked through write buffers far smaller than the message.
std::string large_payload() {
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131) ^ (i >> 11));
    return bytes;
}

asio::awaitable<void> produce(OutgoingSender queue, std::uint32_t stream) {
    for (int i = 0; i < each; ++i) {
        TunnelFrame next{TunnelFrameKind::WsBinary, stream, SharedBytes(std::to_string(i))};
        auto put = co_await queue.send(std::move(next));
        if (!put) co_return;
    }
    TunnelFrame end{TunnelFrameKind::HttpEnd, stream, SharedBytes()};
    (void)co_await queue.send(std::move(end));
}

// Runs the writer on the client's strand until every producer has let go of the queue.
template <class Ws>
void write_through(AsyncRuntime& rt, Ws& ws) {
    auto [tx, rx] = make_outgoing_queue();
    // One large frame as well: still one message.
    ASSERT_EQ(tx.try_send(TunnelFrame{TunnelFrameKind::HttpBody, 99, SharedBytes(large_payload())}),
              nimbra::async::TrySend::sent);
    for (std::uint32_t p = 1; p <= producers; ++p)
        asio::co_spawn(asio::make_strand(rt.executor()), produce(tx, p), asio::detached);
    { auto gone = std::move(tx); }
    auto side = rt.run(forward_outgoing_frames(WebSocketSendingSide(ws), std::move(rx)));
    EXPECT_EQ(&side.stream(), &ws);
}

void check_arrivals(const Relay& relay) {
    const std::size_t total = producers * (each + 1) + 1;
    ASSERT_TRUE(relay.wait_until([&](const std::vector<ConnectionRecord>& r) {
        return r.size() == 1 && r[0].received.size() >= total;
    })) << relay.connections().at(0).received.size();
    const auto record = relay.connections()[0];
    ASSERT_EQ(record.received.size(), total);
    std::map<std::uint32_t, int> next;
    for (const auto& m : record.received) {
        ASSERT_TRUE(m.binary);
        ASSERT_TRUE(m.frame) << m.bytes.substr(0, 16);
        const TunnelFrame& f = *m.frame;
        if (f.stream_id == 99) {
            EXPECT_EQ(m.bytes.substr(0, 5), std::string("\x12\x00\x00\x00\x63", 5));
            EXPECT_TRUE(f.payload.text() == large_payload()) << "the large payload arrived changed";
            continue;
        }
        if (f.kind == TunnelFrameKind::HttpEnd) {
            EXPECT_EQ(m.bytes.size(), 5u);  // an empty payload: the five header bytes alone
            EXPECT_EQ(next[f.stream_id], each);
            next[f.stream_id] = -1;
            continue;
        }
        EXPECT_EQ(f.payload.text(), std::to_string(next[f.stream_id]++)) << "stream " << f.stream_id;
    }
    for (std::uint32_t p = 1; p <= producers; ++p) EXPECT_EQ(next[p], -1) << p;
}

TEST(WriterOverRelay, FramesOfSeveralProducersArriveOneMessageEachOverWs) {
    AsyncRuntime rt(4);
    auto relay = std::move(Relay::start({})).value();
    auto ws = rt.run(open_plain(relay->port()));
    write_through(rt, *ws);
    check_arrivals(*relay);
}

TEST(WriterOverRelay, FramesOfSeveralProducersArriveOneMessageEachOverWss) {
    AsyncRuntime rt(4);
    test_support::TempDir dir;
    test_support::TestCa ca;
    auto issued = ca.issue({"127.0.0.1"});
    issued.write(dir.path(), "relay");
    RelayOptions options;
    options.certificate_file = issued.certificate_file;
    options.key_file = issued.key_file;
    auto relay = std::move(Relay::start(options)).value();
    ssl::context context(ssl::context::tls_client);
    context.add_certificate_authority(asio::buffer(ca.certificate_pem()));
    auto ws = rt.run(open_tls(relay->port(), context));
    write_through(rt, *ws);
    check_arrivals(*relay);
}

// When the relay breaks the connection, the writer ends and the queue refuses frames.
TEST(WriterOverRelay, ADroppedConnectionEndsTheWriterAndClosesTheQueue) {
    AsyncRuntime rt;
    auto relay = std::move(Relay::start({})).value();
    auto ws = rt.run(open_plain(relay->port()));
    ASSERT_TRUE(
        relay->wait_until([](const std::vector<ConnectionRecord>& r) { return r.size() == 1 && r[0].upgraded; }));
    ASSERT_TRUE(relay->drop_tcp(1));
    ASSERT_TRUE(relay->wait_until([](const std::vector<ConnectionRecord>& r) { return !r[0].open; }));
    auto [tx, rx] = make_outgoing_queue();
    auto writer = rt.spawn(forward_outgoing_frames(WebSocketSendingSide(*ws), std::move(rx)));
    // Sends fail once the peer's reset arrives; until then frames may still be written.
    ASSERT_TRUE(test_support::eventually([&] {
        auto put = tx.try_send(TunnelFrame{TunnelFrameKind::HttpBody, 1, SharedBytes(std::string(64 * 1024, 'x'))});
        return put == nimbra::async::TrySend::closed;
    }));
    ASSERT_EQ(writer.wait_for(60s), std::future_status::ready);
    (void)writer.get();
}

}  // namespace
}  // namespace relay_test
