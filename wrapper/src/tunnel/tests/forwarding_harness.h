// Streams opened as the tunnel session opens them, against the recording local server, with
// the connection's outgoing queue read by the test.
#pragma once

#include "fake_local_server.h"
#include "support/async_runtime.h"
#include "tunnel/forwarding.h"
#include "tunnel/local_http.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

namespace nimbra::tunnel::testing {

class ForwardingHarness {
public:
    test_support::AsyncRuntime runtime;
    FakeLocalServer server;
    std::pair<OutgoingSender, OutgoingReceiver> queue = make_outgoing_queue();
    SharedStreamTable table = std::make_shared<StreamTable>();
    LocalHttpClientHandle client = make_local_http_client(runtime.executor());
    LocalTarget::Address target{"secret", server.port()};

    void http(std::uint32_t id, HttpRequestHead head) {
        open_http_stream(runtime.executor(), id, std::move(head), target, client, queue.first, table);
    }
    void ws(std::uint32_t id, WsOpenHead head) {
        open_ws_stream(runtime.executor(), id, std::move(head), target, queue.first, table);
    }
    // A 0x12 from the relay, delivered as the session does.
    void body(std::uint32_t id, std::string chunk) {
        auto sender = table->copy_http_sender(id);
        ASSERT_TRUE(sender) << "no http entry " << id;
        HttpBodyChunk piece{std::move(chunk)};
        auto sent = runtime.run(sender->send(std::move(piece)));
        ASSERT_TRUE(sent);
    }
    // A 0x22 / 0x23 / 0x24 from the relay.
    void message(std::uint32_t id, WsMessage m) {
        auto sender = table->copy_ws_sender(id);
        ASSERT_TRUE(sender) << "no ws entry " << id;
        auto sent = runtime.run(sender->send(std::move(m)));
        ASSERT_TRUE(sent);
    }
    void text(std::uint32_t id, std::string t) { message(id, WsMessage{WsMessage::Kind::text, std::move(t), {}}); }

    // The next frame of stream `id`; frames of other streams are kept for later.
    TunnelFrame next(std::uint32_t id) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (it->stream_id == id) {
                TunnelFrame f = *it;
                kept_.erase(it);
                return f;
            }
        for (;;) {
            auto frame = runtime.run(queue.second.recv());
            if (!frame) throw std::runtime_error("outgoing queue ended");
            if (frame->stream_id == id) return *frame;
            kept_.push_back(*frame);
        }
    }
    // Frames of stream `id` up to its 0x13, 0x14 or 0x24.
    std::vector<TunnelFrame> until_end(std::uint32_t id) {
        std::vector<TunnelFrame> out;
        for (;;) {
            out.push_back(next(id));
            const auto kind = out.back().kind;
            if (kind == TunnelFrameKind::HttpEnd || kind == TunnelFrameKind::StreamError ||
                kind == TunnelFrameKind::WsClose)
                return out;
        }
    }
    // Whether a frame of any stream waits in the queue now.
    bool anything_queued() { return !kept_.empty() || queue.second.try_recv().has_value(); }

private:
    std::deque<TunnelFrame> kept_;
};

inline std::vector<TunnelFrameKind> kinds(const std::vector<TunnelFrame>& frames) {
    std::vector<TunnelFrameKind> out;
    for (const auto& f : frames) out.push_back(f.kind);
    return out;
}

inline std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A port with nothing listening on it.
inline std::uint16_t closed_port() {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

}  // namespace nimbra::tunnel::testing
