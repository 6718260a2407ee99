// A supporter's connection: the requests it brings, each checked against the client's
// budgets and the session its code names, then answered with a page of ours or handed to
// the stream bridge once the browser is admitted.
#include "relay_impl.h"

#include <fmt/format.h>

#include <functional>
#include <set>
#include <type_traits>

namespace nimbra::relay {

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

std::optional<AddressBuckets::Clock::duration> Relay::Impl::budget_spent(const std::string& client,
                                                                         const std::optional<SupporterTarget>& where) {
    const auto now = AddressBuckets::Clock::now();
    std::optional<AddressBuckets::Clock::duration> limited = supporter_requests->spend(client, now);
    if (!limited && where && !where->needs_slash) limited = wrong_codes->empty_for(client, now);
    return limited;
}

Verdict Relay::Impl::admit(const http::request<http::empty_body>& request, const SupporterTarget& where,
                           const std::string& client, std::uint64_t supporter, std::set<std::string>& joined,
                           const std::function<void()>& close, std::string& session_id) {
    Verdict verdict;
    const auto now = AddressBuckets::Clock::now();
    std::lock_guard lock(mutex);
    Session* s = sessions.by_code(where.code);
    const std::string cookie = admission_cookie_of(request);
    if (auto guessed = failed_lookups->empty_for({}, now); guessed && !(s && Sessions::knows_cookie(*s, cookie))) {
        // The relay is being guessed at: only a browser the session knows gets an answer
        // that tells a right code from a wrong one.
        verdict.admission = Admission::rate_limited;
        verdict.retry_after = retry_after_seconds(*guessed);
    } else if (!s) {
        // With no room to remember the address, the miss counts against the relay's
        // budget alone.
        (void)wrong_codes->spend(client, now);
        (void)failed_lookups->spend({}, now);
    } else if (!joined.contains(s->record.session_id) && !sessions.room_for_supporter(*s)) {
        verdict.admission = Admission::too_many_connections;
        verdict.retry_after = busy_retry_seconds;
    } else {
        session_id = s->record.session_id;
        if (joined.insert(session_id).second) Sessions::join(*s, supporter, close);
        verdict = sessions.admission(*s, cookie, request.target(), websocket::is_upgrade(request), client);
    }
    return verdict;
}

template <class Ws>
asio::awaitable<void> Relay::Impl::serve_supporter(Ws& ws, ConnectionSlot& slot, beast::flat_buffer& buffer,
                                                   HeaderParser header) {
    auto& socket = beast::get_lowest_layer(ws);
    constexpr bool plain = std::is_same_v<std::decay_t<decltype(ws.next_layer())>, tcp::socket>;
    const std::uint64_t closer = ++supporters_made;
    const std::function<void()> close = [&socket] {
        beast::error_code ignored;
        socket.close(ignored);
    };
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
        if (const auto limited = budget_spent(client, where)) {
            verdict.admission = Admission::rate_limited;
            verdict.retry_after = retry_after_seconds(*limited);
        } else if (!where) {
            page = relay_page(Page::not_found, language, keep_alive);
        } else if (where->needs_slash) {
            page = relay_page(Page::moved, language, keep_alive);
            page->set(http::field::location, "/s/" + where->code + where->path_and_query);
        } else {
            verdict = admit(request, *where, client, closer, joined, close, session_id);
        }
        if (verdict.ask) queue_control(verdict.connection, *verdict.ask);
        if (verdict.admission == Admission::admitted && upgrade) {
            auto forward_ws_task = bridge.forward_ws(ws, std::move(header), *where, session_id);
            co_await std::move(forward_ws_task);
            break;
        }
        if (verdict.admission == Admission::admitted) {
            auto forward_http_task =
                bridge.forward_http(ws.next_layer(), buffer, std::move(header), *where, session_id);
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
        for (const auto& id : joined) sessions.leave(id, closer);
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

template asio::awaitable<void> Relay::Impl::serve_supporter(PlainWs&, ConnectionSlot&, beast::flat_buffer&,
                                                            HeaderParser);
template asio::awaitable<void> Relay::Impl::serve_supporter(TlsWs&, ConnectionSlot&, beast::flat_buffer&, HeaderParser);

}  // namespace nimbra::relay
