// Every way a test bends our relay, in one place: the faults it puts into a PC's connection
// (a dropped TCP connection, a relay that stops reading or never answers the upgrade) and
// the protocol it bends (scripted answers to `register`, supporters let in without the
// user's consent, a stream id given twice, a stream the relay gives up on). The relay's own
// path asks these controls at each point where a test may step in; left alone, they answer
// as the relay does for a PC and its supporters.
//
//   relay->test_controls().push_registration_answer({.kind = RegistrationAnswer::Kind::none});
//   relay->test_controls().drop_tcp(id);
#pragma once

#include "tunnel/control_json.h"
#include "tunnel/frame.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace nimbra::relay {

// How the relay answers the next `register`.
struct RegistrationAnswer {
    enum class Kind {
        registered,  // `registered` with a new or the re-attached session
        none,        // nothing at all
        error,       // `error` with `text` as its message
        message,     // `message` instead
        text,        // a text WebSocket message holding `text`
        frame,       // `frame` instead
    };
    Kind kind = Kind::registered;
    std::chrono::milliseconds delay{0};  // before answering
    std::uint32_t stream_id = 0;         // of the control frame (registered, error, message)
    std::string text;
    std::optional<tunnel::ControlMsg> message;
    tunnel::TunnelFrame frame;
};

// What the controls act on: the relay's connections and the streams of their sessions.
class ControlledRelay {
public:
    // Closes the TCP connection (on the relay's thread): whether the connection is open.
    virtual bool drop_tcp(std::uint64_t connection) = 0;
    // Whether the connection's read loop reads: whether the connection is open.
    virtual bool set_reading(std::uint64_t connection, bool read) = 0;
    // The id of the session the connection serves now, when it serves one.
    virtual std::optional<std::string> served_session(std::uint64_t connection) = 0;
    // Sends 0x14 with `text` to the PC and ends the supporter's side of the stream.
    virtual bool abort_stream(std::uint64_t connection, std::uint32_t stream_id, std::string text) = 0;

protected:
    ~ControlledRelay() = default;
};

class TestControls {
public:
    TestControls(ControlledRelay& relay, bool ignore_consent) : relay_(relay), ignore_consent_(ignore_consent) {}
    TestControls(const TestControls&) = delete;
    TestControls& operator=(const TestControls&) = delete;

    // ---- What a test asks of the relay; each may be called from any thread. ----

    // Closes the TCP connection at once, without a close message or TLS close_notify.
    bool drop_tcp(std::uint64_t id);
    // The relay reads no further message (one read already waiting still takes the next
    // one), so the client's sending backs up; `resume_reading` reads again.
    bool stop_reading(std::uint64_t id);
    bool resume_reading(std::uint64_t id);
    // false: upgrade requests are read and recorded but never answered.
    void answer_upgrades(bool answer);
    // Supporters get in without consent while true (the start's `RelayOptions::ignore_consent`).
    void ignore_consent(bool ignore);
    // The next supporter stream of the session that connection `id` serves takes `stream_id`,
    // even when a live stream has it (the older one is then forgotten without a word to the PC).
    bool reuse_stream_id(std::uint64_t id, std::uint32_t stream_id);
    // Sends 0x14 with `text` on a live stream and ends the supporter's side of it, as when the
    // relay gives up on a stream.
    bool abort_stream(std::uint64_t id, std::uint32_t stream_id, std::string text);
    // The answer to every later `register` (a fresh relay answers `registered`).
    void set_registration_answer(RegistrationAnswer answer);
    // An answer for one `register`, taken before the standing one; several are taken in order.
    void push_registration_answer(RegistrationAnswer answer);

    // ---- Where the relay asks. ----

    bool answers_upgrades() const { return answer_; }
    bool ignores_consent() const { return ignore_consent_; }
    // The answer to the `register` just read: a pushed one, else the standing one.
    RegistrationAnswer next_registration_answer();
    // The id that the session's next stream must take, once.
    std::optional<std::uint32_t> take_stream_id(const std::string& session_id);

private:
    ControlledRelay& relay_;
    std::atomic<bool> answer_{true};
    std::atomic<bool> ignore_consent_;
    std::mutex mutex_;  // over the members below; taken after the relay's, never before
    std::deque<RegistrationAnswer> next_answers_;
    RegistrationAnswer standing_answer_;
    std::map<std::string, std::uint32_t> stream_ids_;  // by session id
};

}  // namespace nimbra::relay
