// Admission and sessions: the sessions the relay knows and who gets into them. PCs register
// and re-attach (`register`), a device keeps its code (`device_codes.h`), sessions without
// a PC are kept for a while; a supporter's browser gets in while the PC's auto-accept is on
// or once the user accepted its request. Bookkeeping only: no I/O, every member under the
// relay's mutex; the relay's connections act on what it answers. Not for use outside the
// relay's library.
#pragma once

#include "client_limits.h"
#include "device_codes.h"
#include "relay.h"
#include "stream_bridge.h"
#include "test_controls.h"

#include "tunnel/control_json.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::relay {

// One support session, attached to a PC's connection or waiting for it.
struct Session {
    SessionRecord record;
    std::uint64_t first = 0;  // order of first registration
    std::uint64_t left = 0;   // order in which it was last left without a PC
    StreamTable streams;
    std::vector<std::string> admitted;  // admission cookies, the earliest first
    // Who asked, beside `record.requests`: the browser's cookie and its client.
    struct Asker {
        std::string cookie, client;
        AddressBuckets::Clock::time_point seen;  // when its browser last asked, while it waits
    };
    std::vector<Asker> askers;
    std::map<std::uint64_t, std::function<void()>> supporters;  // closers of their connections
};

enum class Admission {
    admitted,
    waiting,
    declined,
    not_admitted,
    unknown,
    no_pc,
    // Refused for now (with a time to try again): the client's budget is spent, its request
    // already waits, too many requests wait, or the session has too many connections.
    rate_limited,
    already_waiting,
    too_many_waiting,
    too_many_connections,
};

// What a supporter's request gets.
struct Verdict {
    Admission admission = Admission::unknown;
    std::string set_cookie;                              // a new admission cookie
    std::optional<tunnel::control::SessionRequest> ask;  // to send to the PC
    std::uint64_t connection = 0;
    unsigned retry_after = 0;  // seconds, for a refusal that may be tried again
};

// When a browser refused for a full session may try again: a waiting request or a
// connection may end any moment.
inline constexpr unsigned busy_retry_seconds = 5;

class Sessions {
public:
    // `options` and `controls` outlive the sessions; the options are read as they are then.
    Sessions(const RelayOptions& options, TestControls& controls) : options_(options), controls_(controls) {}

    // The devices' codes from `file`, kept there from now on when it can be written: a note
    // for the relay's listener when something was wrong with it.
    std::string load_codes(const std::filesystem::path& file);

    // ---- The PCs ----

    // What a registration did.
    struct Registration {
        tunnel::control::Registered registered;  // the answer to send
        std::uint64_t replaced = 0;              // the connection that served the session before
        std::vector<std::uint64_t> retired;      // connections of sessions it ended
        bool codes_changed = false;              // a device's code
        std::string book;                        // the device codes to save, when they changed and are kept
    };
    // Connection `id` registers with `reg`: it serves the session it asks back, or a new one.
    Registration register_pc(std::uint64_t id, const tunnel::control::Register& reg);
    // Connection `id` ended: the session it served has no PC now.
    void connection_ended(std::uint64_t id);
    // The file the device codes are kept in, when they are.
    const std::optional<std::filesystem::path>& codes_file() const { return codes_file_; }

    // The id of the session that connection `id` registered last (empty when none), and the
    // session while the relay still knows it, whether or not the connection serves it still.
    std::string named_id(std::uint64_t id) const;
    Session* named_by(std::uint64_t id);
    // The session connection `id` serves now.
    Session* served_by(std::uint64_t id);

    // ---- What a PC's control messages change ----

    // The user's answer to a request.
    void decide(Session& s, const tunnel::control::SessionDecision& decision);
    // Every supporter's connection closed and every admission withdrawn (on the relay's thread).
    void disconnect_supporters(Session& s);
    // The session is ended by its PC (`close_session`).
    void close(Session& s);

    // ---- The supporters ----

    Session* by_code(const std::string& code);
    Session* by_id(const std::string& id);
    // Whether `cookie` is one the session gave a browser that asked or got in.
    static bool knows_cookie(const Session& s, const std::string& cookie);
    // Whether another supporter's connection may join the session.
    bool room_for_supporter(const Session& s) const;
    // Supporter connection `supporter` asks for the session: `close` ends it when the PC
    // disconnects the supporters. It leaves when it ends.
    static void join(Session& s, std::uint64_t supporter, std::function<void()> close);
    void leave(const std::string& session_id, std::uint64_t supporter);
    // Whether the browser gets in; a browser with no request yet asks the user at the PC
    // (a WebSocket never asks: its page did), one request per client at a time.
    Verdict admission(Session& s, const std::string& cookie, std::string_view target, bool websocket,
                      const std::string& client);

    // ---- The stream bridge's ----

    // A new stream of the session with `entry` in its table; nothing when no PC serves it.
    std::optional<TunnelLink::Opened> open_stream(const std::string& session_id, std::shared_ptr<StreamEntry> entry);
    // The session's count of open supporters' WebSockets changed: its PC's connection and the
    // count, when the session is known.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> count_viewers(const std::string& session_id, int change);

    // ---- The relay's ----

    // The sessions in the order of their first registration.
    std::vector<SessionRecord> records() const;
    // Every stream's task is let go, at the relay's end.
    void release_streams();

private:
    // Whether a session that is not closed has `code`.
    bool code_in_use(const std::string& code) const;
    Session& new_session(const std::string& id, const std::string& code, const std::string& token,
                         const std::string& device);
    // The session a register asks back, when its id and token match (or, unknown to a
    // restarted relay, when its id is well-formed and its code free).
    Session* reattachable(const tunnel::control::Register& reg, Registration& out);
    // A new session for `reg`, which connection `id` sent.
    Session& fresh_session(const tunnel::control::Register& reg, std::uint64_t id, Registration& out);
    // The session no longer has a PC (`closed`, or its connection gone or serving another).
    void left_by_pc(Session& s);
    // Sessions without a PC beyond `idle_sessions_kept` go, the earliest left first.
    void forget_idle_sessions();
    // Waiting requests whose browsers stopped asking (`waiting_expiry`) go.
    void forget_left_requests(Session& s, AddressBuckets::Clock::time_point now);
    // Decided requests beyond the limit go, the earliest first.
    void forget_old_decisions(Session& s);

    const RelayOptions& options_;
    TestControls& controls_;
    std::map<std::string, Session> sessions_;     // by session id
    std::map<std::uint64_t, std::string> named_;  // the session each connection registered last
    std::uint64_t sessions_made_ = 0;
    std::uint64_t sessions_left_ = 0;  // for `Session::left`
    DeviceCodes device_codes_;
    std::optional<std::filesystem::path> codes_file_;  // where they are kept, when they are
};

}  // namespace nimbra::relay
