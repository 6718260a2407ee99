#include "sessions.h"

#include "supporter_http.h"

#include "common/random.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace nimbra::relay {
namespace {

std::string new_session_code() {
    std::uint32_t n = 0;
    common::random_bytes(&n, sizeof n);
    return fmt::format("{:06}", n % 1000000);
}

// Session ids carry their code ("<code>.<random>"), so that a restarted relay can take a
// session back under the code the PC shows.
std::optional<std::string> code_of_session_id(std::string_view id) {
    const auto dot = id.find('.');
    if (dot != 6 || id.size() < 8) return std::nullopt;
    const std::string_view code = id.substr(0, 6);
    if (code.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (id.substr(7).find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
    return std::string(code);
}

// The device ID of a register that names a valid one; empty otherwise.
std::string device_of(const tunnel::control::Register& reg) {
    return reg.device_id && valid_device_id(*reg.device_id) ? *reg.device_id : std::string();
}

}  // namespace

std::string Sessions::load_codes(const std::filesystem::path& file) {
    auto loaded = load_device_codes(file);
    device_codes_ = std::move(loaded.codes);
    if (loaded.writable) codes_file_ = file;
    return loaded.note;
}

// ---- The PCs ----

Sessions::Registration Sessions::register_pc(std::uint64_t id, const tunnel::control::Register& reg) {
    Registration done;
    Session* session = reattachable(reg, done);
    done.registered.reattached = session != nullptr;
    if (!session) session = &fresh_session(reg, id, done);
    if (done.codes_changed && codes_file_) done.book = device_codes_.to_json();
    SessionRecord& r = session->record;
    if (r.connection != id) {
        done.replaced = r.connection;
        session->streams.end_all();  // they were the older connection's
    }
    // A connection serves one session: the one it served before has no PC now.
    if (Session* before = served_by(id); before && before != session) {
        before->record.connection = 0;
        before->streams.end_all();
        left_by_pc(*before);
    }
    r.connection = id;
    r.auto_accept = reg.auto_accept;
    ++r.registrations;
    named_[id] = r.session_id;
    done.registered.session_id = r.session_id;
    done.registered.session_code = r.session_code;
    done.registered.reconnect_token = r.reconnect_token;
    done.registered.viewer_path = r.viewer_path;
    done.registered.ttl_secs = options_.ttl_secs;
    forget_idle_sessions();
    return done;
}

void Sessions::connection_ended(std::uint64_t id) {
    Session* s = served_by(id);
    named_.erase(id);
    if (!s) return;
    s->record.connection = 0;
    s->streams.end_all();
    left_by_pc(*s);
    forget_idle_sessions();
}

std::string Sessions::named_id(std::uint64_t id) const {
    auto name = named_.find(id);
    return name == named_.end() ? std::string() : name->second;
}

Session* Sessions::named_by(std::uint64_t id) {
    auto name = named_.find(id);
    if (name == named_.end()) return nullptr;
    auto it = sessions_.find(name->second);
    return it == sessions_.end() ? nullptr : &it->second;
}

Session* Sessions::served_by(std::uint64_t id) {
    Session* s = named_by(id);
    return s && s->record.connection == id ? s : nullptr;
}

// The session a register asks back, when its id and token match (or, unknown to a
// restarted relay, when its id is well-formed and its code free: in use by no session and
// kept for no other device).
Session* Sessions::reattachable(const tunnel::control::Register& reg, Registration& out) {
    if (!reg.reconnect_session_id || !reg.reconnect_token) return nullptr;
    auto it = sessions_.find(*reg.reconnect_session_id);
    if (it != sessions_.end()) {
        Session& s = it->second;
        return !s.record.closed && s.record.reconnect_token == *reg.reconnect_token ? &s : nullptr;
    }
    if (!options_.adopt_unknown_sessions || reg.reconnect_token->empty()) return nullptr;
    auto code = code_of_session_id(*reg.reconnect_session_id);
    const std::string device = device_of(reg);
    if (!code || code_in_use(*code) || device_codes_.held_by_other(*code, device)) return nullptr;
    Session& s = new_session(*reg.reconnect_session_id, *code, *reg.reconnect_token, device);
    if (!device.empty()) out.codes_changed = device_codes_.remember(device, *code);
    return &s;
}

bool Sessions::code_in_use(const std::string& code) const {
    for (const auto& [_, s] : sessions_)
        if (!s.record.closed && s.record.session_code == code) return true;
    return false;
}

void Sessions::left_by_pc(Session& s) { s.left = ++sessions_left_; }

void Sessions::forget_idle_sessions() {
    auto served = [&](const Session& s) {
        if (s.record.closed || s.record.connection == 0) return false;
        auto name = named_.find(s.record.connection);
        return name != named_.end() && name->second == s.record.session_id;
    };
    std::vector<std::pair<std::uint64_t, std::string>> idle;  // by the order in which they were left
    for (const auto& [id, s] : sessions_)
        if (!served(s)) idle.emplace_back(s.left, id);
    if (idle.size() <= options_.idle_sessions_kept) return;
    const auto excess = static_cast<std::ptrdiff_t>(idle.size() - options_.idle_sessions_kept);
    std::nth_element(idle.begin(), idle.begin() + excess - 1, idle.end());
    for (auto it = idle.begin(); it != idle.begin() + excess; ++it) {
        Session& s = sessions_.at(it->second);
        disconnect_supporters(s);
        sessions_.erase(it->second);
    }
}

Session& Sessions::new_session(const std::string& id, const std::string& code, const std::string& token,
                               const std::string& device) {
    Session& s = sessions_[id];
    s.first = ++sessions_made_;
    s.record.session_id = id;
    s.record.session_code = code;
    s.record.reconnect_token = token;
    s.record.viewer_path = "/s/" + code + "/";
    s.record.device_id = device;
    return s;
}

// A device keeps its code: a fresh run of the device (a register without a session to
// return to) takes it back from a session of the same device that is still registered,
// which the relay then ends. A run that asked for a session the relay no longer has does not
// take it (two runs of one device would take it from each other in turn); it gets a code of
// its own for now, as does a device whose code another device's session holds.
Session& Sessions::fresh_session(const tunnel::control::Register& reg, std::uint64_t id, Registration& out) {
    const std::string device = device_of(reg);
    std::string code;
    bool remember = !device.empty();
    if (const auto own = device.empty() ? std::nullopt : device_codes_.code_of(device)) {
        Session* holder = by_code(*own);
        const bool same_device = holder && holder->record.device_id == device;
        if (!holder || (same_device && !reg.reconnect_session_id)) {
            if (holder) {
                if (holder->record.connection && holder->record.connection != id)
                    out.retired.push_back(holder->record.connection);
                holder->record.closed = true;
                disconnect_supporters(*holder);
                left_by_pc(*holder);
            }
            code = *own;
        } else if (same_device) {
            remember = false;
        }
    }
    while (code.empty() || code_in_use(code) || device_codes_.held_by_other(code, device)) code = new_session_code();
    if (remember) out.codes_changed = device_codes_.remember(device, code);
    return new_session(code + "." + common::random_hex(8), code, common::random_hex(16), device);
}

// ---- What a PC's control messages change ----

void Sessions::decide(Session& s, const tunnel::control::SessionDecision& decision) {
    for (std::size_t i = 0; i < s.record.requests.size(); ++i) {
        if (s.record.requests[i].request_id != decision.request_id) continue;
        s.record.requests[i].accepted = decision.accepted;
        const std::string& cookie = s.askers[i].cookie;
        if (decision.accepted && std::find(s.admitted.begin(), s.admitted.end(), cookie) == s.admitted.end())
            s.admitted.push_back(cookie);
    }
    if (s.admitted.size() > options_.limits.admitted_browsers)
        s.admitted.erase(
            s.admitted.begin(),
            s.admitted.begin() + static_cast<std::ptrdiff_t>(s.admitted.size() - options_.limits.admitted_browsers));
    s.record.admitted = s.admitted.size();
    forget_old_decisions(s);
}

void Sessions::disconnect_supporters(Session& s) {
    for (auto& [_, close] : s.supporters) close();
    s.supporters.clear();
    s.streams.end_all();
    s.admitted.clear();
    s.record.admitted = 0;
    s.record.requests.clear();
    s.askers.clear();
}

void Sessions::close(Session& s) {
    s.record.closed = true;
    disconnect_supporters(s);
    left_by_pc(s);
}

// ---- The supporters ----

Session* Sessions::by_code(const std::string& code) {
    for (auto& [_, s] : sessions_)
        if (!s.record.closed && s.record.session_code == code) return &s;
    return nullptr;
}

Session* Sessions::by_id(const std::string& id) {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : &it->second;
}

bool Sessions::knows_cookie(const Session& s, const std::string& cookie) {
    if (cookie.empty()) return false;
    if (std::find(s.admitted.begin(), s.admitted.end(), cookie) != s.admitted.end()) return true;
    return std::any_of(s.askers.begin(), s.askers.end(), [&](const Session::Asker& a) { return a.cookie == cookie; });
}

bool Sessions::room_for_supporter(const Session& s) const { return s.supporters.size() < options_.limits.connections; }

void Sessions::join(Session& s, std::uint64_t supporter, std::function<void()> close) {
    s.supporters[supporter] = std::move(close);
}

void Sessions::leave(const std::string& session_id, std::uint64_t supporter) {
    if (Session* s = by_id(session_id)) s->supporters.erase(supporter);
}

Verdict Sessions::admission(Session& s, const std::string& cookie, std::string_view target, bool websocket,
                            const std::string& client) {
    Verdict v;
    v.connection = s.record.connection;
    if (v.connection == 0) {
        v.admission = Admission::no_pc;
        return v;
    }
    const auto admitted = std::find(s.admitted.begin(), s.admitted.end(), cookie) != s.admitted.end();
    if (controls_.ignores_consent() || s.record.auto_accept || (!cookie.empty() && admitted)) {
        v.admission = Admission::admitted;
        return v;
    }
    if (websocket) {
        v.admission = Admission::not_admitted;
        return v;
    }
    const auto now = AddressBuckets::Clock::now();
    forget_left_requests(s, now);
    std::size_t waiting = 0;
    bool client_waits = false;
    for (std::size_t i = 0; i < s.askers.size(); ++i) {
        const bool decided = s.record.requests[i].accepted.has_value();
        if (!cookie.empty() && s.askers[i].cookie == cookie) {
            v.admission = decided ? Admission::declined : Admission::waiting;
            s.askers[i].seen = now;
            return v;
        }
        if (!decided) {
            ++waiting;
            client_waits = client_waits || s.askers[i].client == client;
        }
    }
    // A new request. A browser that asks again without its cookie, or a second browser of
    // the same client, must not put another request in front of the user.
    if (client_waits || waiting >= options_.limits.waiting_requests) {
        v.admission = client_waits ? Admission::already_waiting : Admission::too_many_waiting;
        v.retry_after = busy_retry_seconds;
        return v;
    }
    SupporterRequest request;
    request.request_id = common::random_hex(8);
    request.supporter_name = query_value(target, "name").value_or("");
    if (request.supporter_name.empty()) request.supporter_name = "Supporter";
    request.supporter_email = query_value(target, "email").value_or("");
    v.ask = tunnel::control::SessionRequest{request.request_id, request.supporter_name, request.supporter_email};
    v.set_cookie = common::random_hex(16);
    s.record.requests.push_back(std::move(request));
    s.askers.push_back({v.set_cookie, client, now});
    v.admission = Admission::waiting;
    return v;
}

void Sessions::forget_left_requests(Session& s, AddressBuckets::Clock::time_point now) {
    for (std::size_t i = 0; i < s.askers.size();) {
        if (s.record.requests[i].accepted || now - s.askers[i].seen < options_.limits.waiting_expiry) {
            ++i;
            continue;
        }
        s.record.requests.erase(s.record.requests.begin() + static_cast<std::ptrdiff_t>(i));
        s.askers.erase(s.askers.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void Sessions::forget_old_decisions(Session& s) {
    std::size_t decided = 0;
    for (const auto& r : s.record.requests) decided += r.accepted.has_value();
    for (std::size_t i = 0; i < s.record.requests.size() && decided > options_.limits.decided_requests;) {
        if (!s.record.requests[i].accepted) {
            ++i;
            continue;
        }
        s.record.requests.erase(s.record.requests.begin() + static_cast<std::ptrdiff_t>(i));
        s.askers.erase(s.askers.begin() + static_cast<std::ptrdiff_t>(i));
        --decided;
    }
}

// ---- The stream bridge's ----

std::optional<TunnelLink::Opened> Sessions::open_stream(const std::string& session_id,
                                                        std::shared_ptr<StreamEntry> entry) {
    Session* s = by_id(session_id);
    if (!s || s->record.closed || s->record.connection == 0) return std::nullopt;
    const std::uint32_t id = s->streams.add(std::move(entry), controls_.take_stream_id(session_id));
    ++s->record.streams_opened;
    return TunnelLink::Opened{id, s->record.connection};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> Sessions::count_viewers(const std::string& session_id,
                                                                               int change) {
    Session* s = by_id(session_id);
    if (!s) return std::nullopt;
    auto& count = s->record.viewers;
    count = change > 0 ? count + 1 : (count > 0 ? count - 1 : 0);
    return std::pair{s->record.connection, count};
}

// ---- The relay's ----

std::vector<SessionRecord> Sessions::records() const {
    std::vector<const Session*> order;
    for (const auto& [_, s] : sessions_) order.push_back(&s);
    std::sort(order.begin(), order.end(), [](const Session* a, const Session* b) { return a->first < b->first; });
    std::vector<SessionRecord> out;
    for (const Session* s : order) {
        out.push_back(s->record);
        out.back().supporter_connections = s->supporters.size();
    }
    return out;
}

void Sessions::release_streams() {
    for (auto& [_, session] : sessions_) {
        session.streams.release_all();
        session.supporters.clear();
    }
}

}  // namespace nimbra::relay
