#include "relay_impl.h"

#include "common/random.h"

#include <fmt/format.h>

#include <type_traits>

namespace nimbra::relay {

// ---- Supporters ----

Session* Relay::Impl::session_by_code(const std::string& code) {  // under the mutex
    for (auto& [_, s] : sessions)
        if (!s.record.closed && s.record.session_code == code) return &s;
    return nullptr;
}

// Whether the browser gets in; a browser with no request yet asks the user at the PC
// (a WebSocket never asks: its page did). Under the mutex.
Relay::Impl::Verdict Relay::Impl::admission(Session& s, const std::string& cookie, std::string_view target, bool websocket) {
    Verdict v;
    v.connection = s.record.connection;
    if (v.connection == 0) {
        v.admission = Admission::no_pc;
        return v;
    }
    if (ignore_consent_ || s.record.auto_accept || (!cookie.empty() && s.admitted.contains(cookie))) {
        v.admission = Admission::admitted;
        return v;
    }
    if (websocket) {
        v.admission = Admission::not_admitted;
        return v;
    }
    for (std::size_t i = 0; i < s.request_cookies.size() && !cookie.empty(); ++i) {
        if (s.request_cookies[i] != cookie) continue;
        const auto& decided = s.record.requests[i].accepted;
        v.admission = !decided ? Admission::waiting : Admission::declined;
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
    s.request_cookies.push_back(v.set_cookie);
    v.admission = Admission::waiting;
    return v;
}

HttpResponse Relay::Impl::page_for(const Verdict& v, const SupporterTarget& where, bool keep_alive) {
    switch (v.admission) {
    case Admission::no_pc:
        return relay_page(http::status::service_unavailable, "Not connected",
                          "The PC of this support session is not connected right now; this page tries again.",
                          keep_alive, true);
    case Admission::waiting: {
        auto page = relay_page(http::status::ok, "Waiting for the user",
                               "Waiting for the user at the PC to accept the connection.", keep_alive, true);
        if (!v.set_cookie.empty())
            page.set(http::field::set_cookie, fmt::format("{}={}; Path=/s/{}/; HttpOnly; SameSite=Lax",
                                                          admission_cookie, v.set_cookie, where.code));
        return page;
    }
    case Admission::declined:
        return relay_page(http::status::forbidden, "Declined", "The user at the PC declined the connection.",
                          keep_alive);
    case Admission::not_admitted:
        return relay_page(http::status::forbidden, "Not admitted",
                          "The user at the PC has not admitted this browser.", keep_alive);
    case Admission::unknown:
    case Admission::admitted:
        break;
    }
    return relay_page(http::status::not_found, "Unknown session", "There is no support session with this code.",
                      keep_alive);
}

template <class Ws>
asio::awaitable<void> Relay::Impl::serve_supporter(Ws& ws, beast::flat_buffer& buffer,
                                                   std::unique_ptr<http::request_parser<http::empty_body>> header) {
    auto& socket = beast::get_lowest_layer(ws);
    constexpr bool plain = std::is_same_v<std::decay_t<decltype(ws.next_layer())>, tcp::socket>;
    const std::uint64_t closer = ++supporters_made;
    // The sessions this connection asked for: a disconnect in any of them closes it.
    std::set<std::string> joined;
    for (;;) {
        const auto& request = header->get();
        const std::string target(request.target());
        const auto where = parse_supporter_target(target);
        const bool upgrade = websocket::is_upgrade(request);
        // A request whose body the relay does not forward ends the connection after the answer.
        const bool keep_alive = plain && request.keep_alive() && header->is_done() && !upgrade;
        Verdict verdict;
        std::string session_id;  // of this request's code
        std::optional<HttpResponse> page;
        if (!where) {
            page = relay_page(http::status::not_found, "Not found", "Not found.", keep_alive);
        } else if (where->needs_slash) {
            page = relay_page(http::status::permanent_redirect, "Moved", "See the session's page.", keep_alive);
            page->set(http::field::location, "/s/" + where->code + where->path_and_query);
        } else {
            std::lock_guard lock(mutex);
            Session* s = session_by_code(where->code);
            if (s) {
                session_id = s->record.session_id;
                if (joined.insert(session_id).second)
                    s->supporters[closer] = [&socket] {
                        beast::error_code ignored;
                        socket.close(ignored);
                    };
                verdict = admission(*s, admission_cookie_of(request), target, upgrade);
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
            if (!page) page = page_for(verdict, *where, keep_alive);
            auto [ec, n] = co_await http::async_write(ws.next_layer(), *page, as_tuple);
            if (ec || !keep_alive) break;
        }
        header = new_header_parser();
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
template asio::awaitable<void> Relay::Impl::serve_supporter(PlainWs&, beast::flat_buffer&, HeaderParser);
template asio::awaitable<void> Relay::Impl::serve_supporter(TlsWs&, beast::flat_buffer&, HeaderParser);

}  // namespace nimbra::relay
