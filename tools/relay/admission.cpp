#include "relay_impl.h"

#include "common/random.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

namespace nimbra::relay {
namespace {

// When a browser refused for a full session may try again: a waiting request or a
// connection may end any moment.
constexpr unsigned busy_retry_seconds = 5;

}  // namespace

Session* Relay::Impl::session_by_code(const std::string& code) {  // under the mutex
    for (auto& [_, s] : sessions)
        if (!s.record.closed && s.record.session_code == code) return &s;
    return nullptr;
}

// Whether the browser gets in; a browser with no request yet asks the user at the PC
// (a WebSocket never asks: its page did), one request per client at a time. Under the mutex.
Relay::Impl::Verdict Relay::Impl::admission(Session& s, const std::string& cookie, std::string_view target,
                                            bool websocket, const std::string& client) {
    Verdict v;
    v.connection = s.record.connection;
    if (v.connection == 0) {
        v.admission = Admission::no_pc;
        return v;
    }
    const auto admitted = std::find(s.admitted.begin(), s.admitted.end(), cookie) != s.admitted.end();
    if (ignore_consent_ || s.record.auto_accept || (!cookie.empty() && admitted)) {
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
    if (client_waits || waiting >= options.limits.waiting_requests) {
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

void Relay::Impl::decide(Session& s, const tunnel::control::SessionDecision& decision) {
    for (std::size_t i = 0; i < s.record.requests.size(); ++i) {
        if (s.record.requests[i].request_id != decision.request_id) continue;
        s.record.requests[i].accepted = decision.accepted;
        const std::string& cookie = s.askers[i].cookie;
        if (decision.accepted && std::find(s.admitted.begin(), s.admitted.end(), cookie) == s.admitted.end())
            s.admitted.push_back(cookie);
    }
    if (s.admitted.size() > options.limits.admitted_browsers)
        s.admitted.erase(
            s.admitted.begin(),
            s.admitted.begin() + static_cast<std::ptrdiff_t>(s.admitted.size() - options.limits.admitted_browsers));
    s.record.admitted = s.admitted.size();
    forget_old_decisions(s);
}

void Relay::Impl::forget_left_requests(Session& s, AddressBuckets::Clock::time_point now) {
    for (std::size_t i = 0; i < s.askers.size();) {
        if (s.record.requests[i].accepted || now - s.askers[i].seen < options.limits.waiting_expiry) {
            ++i;
            continue;
        }
        s.record.requests.erase(s.record.requests.begin() + static_cast<std::ptrdiff_t>(i));
        s.askers.erase(s.askers.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

bool Relay::Impl::knows_cookie(const Session& s, const std::string& cookie) {
    if (cookie.empty()) return false;
    if (std::find(s.admitted.begin(), s.admitted.end(), cookie) != s.admitted.end()) return true;
    return std::any_of(s.askers.begin(), s.askers.end(), [&](const Session::Asker& a) { return a.cookie == cookie; });
}

void Relay::Impl::forget_old_decisions(Session& s) {
    std::size_t decided = 0;
    for (const auto& r : s.record.requests) decided += r.accepted.has_value();
    for (std::size_t i = 0; i < s.record.requests.size() && decided > options.limits.decided_requests;) {
        if (!s.record.requests[i].accepted) {
            ++i;
            continue;
        }
        s.record.requests.erase(s.record.requests.begin() + static_cast<std::ptrdiff_t>(i));
        s.askers.erase(s.askers.begin() + static_cast<std::ptrdiff_t>(i));
        --decided;
    }
}

HttpResponse Relay::Impl::page_for(const Verdict& v, const SupporterTarget& where, Language language, bool keep_alive) {
    auto retry_later = [&](Page page) {
        auto out = relay_page(page, language, false, v.retry_after);
        out.set(http::field::retry_after, std::to_string(v.retry_after));
        return out;
    };
    switch (v.admission) {
        case Admission::no_pc:
            return relay_page(Page::no_pc, language, keep_alive, 2);
        case Admission::waiting: {
            auto page = relay_page(Page::waiting, language, keep_alive, 2);
            if (!v.set_cookie.empty())
                page.set(http::field::set_cookie, fmt::format("{}={}; Path=/s/{}/; HttpOnly; SameSite=Lax",
                                                              admission_cookie, v.set_cookie, where.code));
            return page;
        }
        case Admission::declined:
            return relay_page(Page::declined, language, keep_alive);
        case Admission::not_admitted:
            return relay_page(Page::not_admitted, language, keep_alive);
        case Admission::rate_limited:
            return retry_later(Page::rate_limited);
        case Admission::already_waiting:
            return retry_later(Page::already_waiting);
        case Admission::too_many_waiting:
            return retry_later(Page::too_many_waiting);
        case Admission::too_many_connections:
            return retry_later(Page::too_many_connections);
        case Admission::unknown:
        case Admission::admitted:
            break;
    }
    return relay_page(Page::unknown_session, language, keep_alive);
}

template <class Ws>
asio::awaitable<void> Relay::Impl::serve_supporter(Ws& ws, ConnectionSlot& slot, beast::flat_buffer& buffer,
                                                   std::unique_ptr<http::request_parser<http::empty_body>> header) {
    auto& socket = beast::get_lowest_layer(ws);
    constexpr bool plain = std::is_same_v<std::decay_t<decltype(ws.next_layer())>, tcp::socket>;
    const std::uint64_t closer = ++supporters_made;
    // The sessions this connection asked for: a disconnect in any of them closes it.
    std::set<std::string> joined;
    beast::error_code no_address;
    const std::string client = client_key(socket.remote_endpoint(no_address).address());
    for (;;) {
        const auto& request = header->get();
        const std::string target(request.target());
        const auto where = parse_supporter_target(target);
        const bool upgrade = websocket::is_upgrade(request);
        // A request whose body the relay does not forward ends the connection after the answer.
        const bool keep_alive = plain && request.keep_alive() && header->is_done() && !upgrade;
        const Language language = page_language(request);
        Verdict verdict;
        std::string session_id;  // of this request's code
        std::optional<HttpResponse> page;
        const auto now = AddressBuckets::Clock::now();
        std::optional<AddressBuckets::Clock::duration> limited = supporter_requests->spend(client, now);
        if (!limited && where && !where->needs_slash) limited = wrong_codes->empty_for(client, now);
        if (limited) {
            verdict.admission = Admission::rate_limited;
            verdict.retry_after = retry_after_seconds(*limited);
        } else if (!where) {
            page = relay_page(Page::not_found, language, keep_alive);
        } else if (where->needs_slash) {
            page = relay_page(Page::moved, language, keep_alive);
            page->set(http::field::location, "/s/" + where->code + where->path_and_query);
        } else {
            std::lock_guard lock(mutex);
            Session* s = session_by_code(where->code);
            const std::string cookie = admission_cookie_of(request);
            if (auto guessed = failed_lookups->empty_for({}, now); guessed && !(s && knows_cookie(*s, cookie))) {
                // The relay is being guessed at: only a browser the session knows gets an answer
                // that tells a right code from a wrong one.
                verdict.admission = Admission::rate_limited;
                verdict.retry_after = retry_after_seconds(*guessed);
            } else if (!s) {
                // With no room to remember the address, the miss counts against the relay's
                // budget alone.
                (void)wrong_codes->spend(client, now);
                (void)failed_lookups->spend({}, now);
            } else if (!joined.contains(s->record.session_id) && s->supporters.size() >= options.limits.connections) {
                verdict.admission = Admission::too_many_connections;
                verdict.retry_after = busy_retry_seconds;
            } else {
                session_id = s->record.session_id;
                if (joined.insert(session_id).second)
                    s->supporters[closer] = [&socket] {
                        beast::error_code ignored;
                        socket.close(ignored);
                    };
                verdict = admission(*s, cookie, target, upgrade, client);
            }
        }
        if (verdict.ask) queue_control(verdict.connection, *verdict.ask);
        if (verdict.admission == Admission::admitted && upgrade) {
            auto forward_ws_task = forward_ws(ws, std::move(header), *where, session_id);
            co_await std::move(forward_ws_task);
            break;
        }
        if (verdict.admission == Admission::admitted) {
            auto forward_http_task = forward_http(ws.next_layer(), buffer, std::move(header), *where, session_id);
            auto kept = co_await std::move(forward_http_task);
            if (!kept || !plain) break;
        } else {
            if (!page) page = page_for(verdict, where.value_or(SupporterTarget{}), language, keep_alive);
            auto [ec, n] = co_await http::async_write(ws.next_layer(), *page, as_tuple);
            if (ec || !page->keep_alive()) break;
        }
        header = new_header_parser();
        HeadWait next(count, slot, socket, options.connection_limits.idle);
        auto [ec, n] = co_await http::async_read_header(ws.next_layer(), buffer, *header, as_tuple);
        if (ec) break;
    }
    {
        std::lock_guard lock(mutex);
        for (const auto& id : joined) {
            auto it = sessions.find(id);
            if (it != sessions.end()) it->second.supporters.erase(closer);
        }
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

using HeaderParser = std::unique_ptr<http::request_parser<http::empty_body>>;
template asio::awaitable<void> Relay::Impl::serve_supporter(PlainWs&, ConnectionSlot&, beast::flat_buffer&,
                                                            HeaderParser);
template asio::awaitable<void> Relay::Impl::serve_supporter(TlsWs&, ConnectionSlot&, beast::flat_buffer&, HeaderParser);

}  // namespace nimbra::relay
