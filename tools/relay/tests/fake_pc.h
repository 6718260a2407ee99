// The PC's side of the tunnel as a test scripts it: control messages and frames written and
// read with the tunnel's own frame functions over a plain Beast WebSocket.
#pragma once

#include "relay_client.h"
#include "support/async_runtime.h"
#include "tunnel/control_json.h"
#include "tunnel/streams.h"

#include <deque>
#include <stdexcept>

namespace relay_test {

using nimbra::tunnel::ControlMsg;
namespace control = nimbra::tunnel::control;

inline nimbra::tunnel::TunnelFrame control_frame_of(const ControlMsg& msg) {
    auto frame = nimbra::tunnel::control_frame(msg);
    if (!frame) throw std::runtime_error(frame.error());
    return std::move(frame).value();
}

inline control::Register register_msg(std::optional<std::string> session_id = std::nullopt,
                                      std::optional<std::string> token = std::nullopt, bool auto_accept = false) {
    control::Register r;
    r.reconnect_session_id = std::move(session_id);
    r.reconnect_token = std::move(token);
    r.os = "linux";
    r.auto_accept = auto_accept;
    r.client_version = "0.5.2";
    return r;
}

class FakePc {
public:
    FakePc(test_support::AsyncRuntime& rt, std::uint16_t port) : rt_(rt), ws_(rt.run(open_plain(port))) {}

    void send(const nimbra::tunnel::TunnelFrame& frame) {
        rt_.run(send_binary(*ws_, nimbra::tunnel::encode_frame(frame)));
    }
    void send(const ControlMsg& msg) { send(control_frame_of(msg)); }

    // The next message as a frame; none when the relay closed; an error for anything else.
    ReadResult read() { return *rt_.run(read_frame_of(*ws_)); }
    nimbra::tunnel::TunnelFrame frame() {
        auto got = read();
        if (!got) throw std::runtime_error("read failed: " + got.error());
        if (!*got) throw std::runtime_error("the relay closed the tunnel");
        return std::move(**got);
    }
    ControlMsg control() {
        auto f = frame();
        if (f.kind != nimbra::tunnel::TunnelFrameKind::Control) throw std::runtime_error("not a control frame");
        auto msg = nimbra::tunnel::parse_tunnel_payload<ControlMsg>(f);
        if (!msg) throw std::runtime_error(msg.error());
        return std::move(msg).value();
    }
    // Sends `register` and returns the answer, which must be `registered`.
    control::Registered register_as(control::Register reg) {
        send(ControlMsg{std::move(reg)});
        auto answer = control();
        auto* registered = std::get_if<control::Registered>(&answer);
        if (!registered) throw std::runtime_error("no registered: " + nimbra::tunnel::fmt_control_msg(answer));
        return *registered;
    }
    // The next frame of a supporter stream; control frames read meanwhile wait for `next_control`.
    nimbra::tunnel::TunnelFrame stream_frame() {
        if (!streams_.empty()) return take(streams_);
        for (;;) {
            auto f = frame();
            if (f.kind != nimbra::tunnel::TunnelFrameKind::Control) return f;
            controls_.push_back(std::move(f));
        }
    }
    // Whether a supporter stream's frame was read while a control message was looked for.
    bool has_stream_frame() const { return !streams_.empty(); }
    // The next control message of type T; other control messages are passed over, stream
    // frames read meanwhile wait for `stream_frame`.
    template <class T>
    T next_control() {
        for (;;) {
            auto f = !controls_.empty() ? take(controls_) : frame();
            if (f.kind != nimbra::tunnel::TunnelFrameKind::Control) {
                streams_.push_back(std::move(f));
                continue;
            }
            auto msg = nimbra::tunnel::parse_tunnel_payload<ControlMsg>(f);
            if (!msg) throw std::runtime_error(msg.error());
            if (auto* wanted = std::get_if<T>(&*msg)) return *wanted;
        }
    }
    PlainWs& ws() { return *ws_; }

private:
    static nimbra::tunnel::TunnelFrame take(std::deque<nimbra::tunnel::TunnelFrame>& q) {
        auto f = std::move(q.front());
        q.pop_front();
        return f;
    }
    std::deque<nimbra::tunnel::TunnelFrame> streams_, controls_;

    test_support::AsyncRuntime& rt_;
    std::unique_ptr<PlainWs> ws_;
};

}  // namespace relay_test
