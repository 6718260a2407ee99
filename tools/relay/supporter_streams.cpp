#include "relay_impl.h"

#include "common/json.h"
#include "common/text.h"
#include "tunnel/message_buffer.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <charconv>

namespace nimbra::relay {

using namespace asio::experimental::awaitable_operators;
// A new stream of the session with its entry in the table; nothing when the PC is not
// connected.
std::optional<Relay::Impl::OpenStream> Relay::Impl::open_stream(const std::string& session_id,
                                                                async::Sender<tunnel::TunnelFrame> frames,
                                                                std::function<void()> abort) {
    std::lock_guard lock(mutex);
    auto it = sessions.find(session_id);
    if (it == sessions.end() || it->second.record.closed || it->second.record.connection == 0) return std::nullopt;
    Session& s = it->second;
    std::uint32_t id;
    if (s.reuse_next) {
        id = *std::exchange(s.reuse_next, std::nullopt);
        auto older = s.streams.find(id);
        if (older != s.streams.end()) {
            // Forgotten: it must not end the newer stream at the PC.
            older->second->silent = true;
            older->second->frames = {};
            if (older->second->abort) older->second->abort();
        }
    } else {
        do {
            if (++s.last_stream == 0) s.last_stream = 1;
        } while (s.streams.contains(s.last_stream));
        id = s.last_stream;
    }
    auto entry = std::make_shared<StreamEntry>();
    entry->frames = std::move(frames);
    entry->abort = std::move(abort);
    s.streams[id] = entry;
    ++s.record.streams_opened;
    return OpenStream{id, s.record.connection, std::move(entry), session_id};
}

// The stream's entry goes (unless a newer stream took its id) and its task's wait ends.
void Relay::Impl::close_stream(const OpenStream& o) {
    std::lock_guard lock(mutex);
    o.entry->frames = {};
    auto it = sessions.find(o.session_id);
    if (it == sessions.end()) return;
    auto e = it->second.streams.find(o.id);
    if (e != it->second.streams.end() && e->second == o.entry) it->second.streams.erase(e);
}

bool Relay::Impl::silent(const OpenStream& o) {
    std::lock_guard lock(mutex);
    return o.entry->silent;
}

// To the PC's connection, waiting for room: a long tunnel queue holds the supporter back.
asio::awaitable<bool> Relay::Impl::to_pc(std::uint64_t connection, tunnel::TunnelFrame frame) {
    async::Sender<Outgoing> out;
    {
        std::lock_guard lock(mutex);
        auto it = connections.find(connection);
        if (it != connections.end()) out = it->second->out;
    }
    if (!out) co_return false;
    Outgoing item{Outgoing::Kind::binary, tunnel::encode_frame(frame)};
    auto sent = co_await out.send(std::move(item));
    co_return static_cast<bool>(sent);
}

// Tells the PC that the supporter's side of a stream is gone, unless the relay itself ended it.
asio::awaitable<void> Relay::Impl::tell_pc(const OpenStream& o, tunnel::TunnelFrame frame) {
    if (silent(o)) co_return;
    auto to_pc_task = to_pc(o.connection, std::move(frame));
    auto sent = co_await std::move(to_pc_task);
    (void)sent;
}

template <class Stream>
asio::awaitable<bool> Relay::Impl::forward_http(Stream& stream, beast::flat_buffer& buffer,
                                                std::unique_ptr<http::request_parser<http::empty_body>> header,
                                                SupporterTarget where, std::string session_id) {
    auto& socket = beast::get_lowest_layer(stream);
    const auto& request = header->get();
    const bool head_method = request.method() == http::verb::head;
    const bool keep_alive = request.keep_alive();
    tunnel::HttpRequestHead head;
    head.method = std::string(request.method_string());
    head.path_and_query = where.path_and_query;
    // Bytes that are not UTF-8 cannot travel in the JSON head: they become U+FFFD, which
    // the PC's header rules then drop like any other value outside ASCII.
    for (const auto& field : request)
        head.headers.emplace_back(common::decode_utf8_lossy(field.name_string()),
                                  common::decode_utf8_lossy(field.value()));

    auto [frames_tx, frames_rx] = async::make_channel<tunnel::TunnelFrame>(stream_queue_capacity);
    auto opened = open_stream(session_id, std::move(frames_tx), [&socket] {
        beast::error_code ignored;
        socket.close(ignored);
    });
    const Language language = page_language(request);
    if (!opened) {
        auto page = relay_page(Page::no_pc, language, false, 2);
        auto [ec, n] = co_await http::async_write(stream, page, as_tuple);
        (void)ec;  // the connection ends either way
        co_return false;
    }
    auto frame = tunnel::json_frame(tunnel::TunnelFrameKind::HttpRequest, opened->id, head);
    if (!frame) {  // a target that is not UTF-8
        close_stream(*opened);
        auto page = relay_page(Page::bad_request, language, false);
        auto [ec, n] = co_await http::async_write(stream, page, as_tuple);
        (void)ec;  // the connection ends either way
        co_return false;
    }
    tunnel::TunnelFrame opening = std::move(frame).value();
    auto to_pc_task = to_pc(opened->connection, std::move(opening));
    const bool sent = co_await std::move(to_pc_task);
    if (!sent) {  // the PC's connection is gone
        close_stream(*opened);
        auto page = relay_page(Page::pc_gone, language, false);
        auto [ec, n] = co_await http::async_write(stream, page, as_tuple);
        (void)ec;  // the connection ends either way
        co_return false;
    }
    Exchange x;
    auto up = upload(stream, buffer, std::move(header), *opened, x);
    auto down = download(stream, frames_rx, x, head_method, keep_alive, language);
    co_await (std::move(up) && std::move(down));
    close_stream(*opened);
    if (x.left) {
        tunnel::TunnelFrame gone{tunnel::TunnelFrameKind::StreamError, opened->id,
                                 tunnel::SharedBytes(std::string("the supporter left"))};
        auto tell_pc_task = tell_pc(*opened, std::move(gone));
        co_await std::move(tell_pc_task);
    }
    co_return x.complete&& x.upload_done && !x.left && keep_alive;
}

template <class Stream>
asio::awaitable<void> Relay::Impl::upload(Stream& stream, beast::flat_buffer& buffer,
                                          std::unique_ptr<http::request_parser<http::empty_body>> header, OpenStream o,
                                          Exchange& x) {
    bool whole = header->is_done();
    if (!whole) {
        http::request_parser<http::buffer_body> body(std::move(*header));
        body.body_limit(boost::none);
        std::vector<char> chunk(64 * 1024);
        while (!body.is_done()) {
            body.get().body().data = chunk.data();
            body.get().body().size = chunk.size();
            auto [ec, n] = co_await http::async_read(stream, buffer, body, as_tuple);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) break;
            const std::size_t got = chunk.size() - body.get().body().size;
            if (got == 0) continue;
            tunnel::TunnelFrame piece{tunnel::TunnelFrameKind::HttpBody, o.id,
                                      tunnel::SharedBytes(std::string(chunk.data(), got))};
            auto to_pc_task = to_pc(o.connection, std::move(piece));
            auto sent = co_await std::move(to_pc_task);
            if (!sent) break;
        }
        whole = body.is_done();
    }
    if (whole && !x.response_done) {
        tunnel::TunnelFrame end{tunnel::TunnelFrameKind::HttpEnd, o.id, {}};
        auto to_pc_task = to_pc(o.connection, std::move(end));
        auto sent = co_await std::move(to_pc_task);
        (void)sent;
    }
    x.upload_done = whole;
    // Until the answer is complete, a browser that closes its side has left.
    while (whole && !x.response_done) {
        auto space = buffer.prepare(4096);
        auto [ec, n] = co_await stream.async_read_some(space, as_tuple);
        if (ec) break;
        buffer.commit(n);
    }
    if (!x.response_done) {
        x.left = true;
        std::lock_guard lock(mutex);
        o.entry->frames = {};  // the download's wait ends
    }
}

template <class Stream>
asio::awaitable<void> Relay::Impl::download(Stream& stream, async::Receiver<tunnel::TunnelFrame>& frames, Exchange& x,
                                            bool head_method, bool keep_alive, Language language) {
    auto& socket = beast::get_lowest_layer(stream);
    http::response<http::buffer_body> res;
    http::response_serializer<http::buffer_body> serializer{res};
    bool head_written = false;
    std::optional<HttpResponse> failure;  // a 502 before the head
    for (;;) {
        auto frame = co_await frames.recv();
        if (!frame) {
            if (!x.left && !head_written) failure = relay_page(Page::stream_ended, language, false);
            break;
        }
        using Kind = tunnel::TunnelFrameKind;
        if (frame->kind == Kind::StreamError) {
            if (!head_written)
                failure =
                    relay_page(Page::pc_error, language, false, 0, common::decode_utf8_lossy(frame->payload.text()));
            break;
        }
        if (frame->kind == Kind::HttpResponse && !head_written) {
            auto read = read_response_head(frame->payload.text());
            if (!read) {
                failure = relay_page(Page::pc_unreadable, language, false);
                break;
            }
            fill_response(res, *read, head_method, keep_alive);
            res.body().data = nullptr;
            res.body().more = true;
            auto [ec, n] = co_await http::async_write_header(stream, serializer, as_tuple);
            if (ec) {
                x.left = true;
                break;
            }
            head_written = true;
        } else if (frame->kind == Kind::HttpBody && head_written && !frame->payload.empty()) {
            res.body().data = const_cast<char*>(frame->payload.text().data());
            res.body().size = frame->payload.size();
            res.body().more = true;
            auto [ec, n] = co_await http::async_write(stream, serializer, as_tuple);
            if (ec && ec != http::error::need_buffer) {
                x.left = true;
                break;
            }
        } else if (frame->kind == Kind::HttpEnd) {
            if (!head_written) {
                failure = relay_page(Page::pc_no_answer, language, false);
                break;
            }
            res.body().data = nullptr;
            res.body().size = 0;
            res.body().more = false;
            auto [ec, n] = co_await http::async_write(stream, serializer, as_tuple);
            if (ec && ec != http::error::need_buffer) x.left = true;
            x.complete = !x.left;
            break;
        }
    }
    if (failure) {
        auto [ec, n] = co_await http::async_write(stream, *failure, as_tuple);
        x.complete = !ec;
    }
    x.response_done = true;
    beast::error_code ignored;
    // The watch for a leaving browser ends; a connection in the middle of a request
    // body, or of an answer cut short, cannot carry another request.
    if (x.upload_done && x.complete && !failure && keep_alive) socket.cancel(ignored);
    else socket.close(ignored);
}

void Relay::Impl::fill_response(http::response<http::buffer_body>& res, const tunnel::HttpResponseHead& head,
                                bool head_method, bool keep_alive) {
    res.version(11);
    res.result(head.status);
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : head.headers) {
        if (beast::iequals(name, "content-length")) {
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec == std::errc() && end == value.data() + value.size()) length = n;
        }
        // Never a header line of the PC's making: CR, LF or NUL would split it.
        const bool breaks_line = (name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
        if (is_hop_by_hop(name) || breaks_line || name.empty()) continue;
        res.insert(name, value);
    }
    const bool bodyless = head_method || head.status / 100 == 1 || head.status == 204 || head.status == 304;
    if (length) res.content_length(*length);
    else if (!bodyless) res.chunked(true);
    res.keep_alive(keep_alive);
}

template <class Ws>
asio::awaitable<void> Relay::Impl::forward_ws(Ws& ws, std::unique_ptr<http::request_parser<http::empty_body>> header,
                                              SupporterTarget where, std::string session_id) {
    auto& socket = beast::get_lowest_layer(ws);
    const auto& request = header->get();
    tunnel::WsOpenHead head;
    head.path_and_query = where.path_and_query;
    head.subprotocols = requested_subprotocols(request);
    auto [frames_tx, frames_rx] = async::make_channel<tunnel::TunnelFrame>(stream_queue_capacity);
    auto opened = open_stream(session_id, std::move(frames_tx), [&socket] {
        beast::error_code ignored;
        socket.close(ignored);
    });
    // The upgrade refused with a page of ours; the page is made before the co_await.
    const Language language = page_language(request);
    auto refuse = [&](HttpResponse page) -> asio::awaitable<void> {
        auto [ec, n] = co_await http::async_write(ws.next_layer(), page, as_tuple);
        (void)ec;  // the connection ends either way
    };
    if (!opened) {
        auto refuse_task = refuse(relay_page(Page::no_pc, language, false, 2));
        co_await std::move(refuse_task);
        co_return;
    }
    auto frame = tunnel::json_frame(tunnel::TunnelFrameKind::WsOpen, opened->id, head);
    bool sent = false;
    if (frame) {
        tunnel::TunnelFrame opening = std::move(frame).value();
        auto to_pc_task = to_pc(opened->connection, std::move(opening));
        sent = co_await std::move(to_pc_task);
    }
    // The browser's upgrade is answered only once the PC's side is open.
    std::optional<std::optional<std::string>> subprotocol;
    Page failure = Page::stream_ended;
    std::string detail;  // the PC's words
    while (sent && !subprotocol) {
        auto got = co_await frames_rx.recv();
        if (!got) break;
        if (got->kind == tunnel::TunnelFrameKind::WsOpened) {
            auto read = read_ws_opened(got->payload.text());
            if (!read) {
                failure = Page::pc_unreadable;
                break;
            }
            subprotocol = std::move(read->subprotocol);
        } else if (got->kind == tunnel::TunnelFrameKind::StreamError) {
            failure = Page::pc_error;
            detail = common::decode_utf8_lossy(got->payload.text());
            break;
        } else if (got->kind == tunnel::TunnelFrameKind::WsClose) {
            break;
        }
    }
    if (!subprotocol) {
        close_stream(*opened);
        auto refuse_task = refuse(relay_page(failure, language, false, 0, detail));
        co_await std::move(refuse_task);
        co_return;
    }
    ws.set_option(websocket::stream_base::decorator([chosen = *subprotocol](websocket::response_type& res) {
        if (chosen) res.set(http::field::sec_websocket_protocol, *chosen);
    }));
    ws.read_message_max(max_message_size);
    // Each message as one frame, written straight from the PC's frame: with fragments
    // of the default 4 KiB write buffer a 512 KiB message took 128 writes.
    ws.auto_fragment(false);
    auto [ec] = co_await ws.async_accept(request, as_tuple);
    if (ec) {
        close_stream(*opened);
        auto going_away = close_frame(opened->id, tunnel::WsClosePayload{1001, {}});
        auto tell_pc_task = tell_pc(*opened, std::move(going_away));
        co_await std::move(tell_pc_task);
        co_return;
    }
    count_viewers(session_id, +1);
    bool pc_closed = false;
    auto in = browser_to_pc(ws, *opened, pc_closed);
    auto out = pc_to_browser(ws, frames_rx, pc_closed);
    co_await (std::move(in) && std::move(out));
    close_stream(*opened);
    count_viewers(session_id, -1);
}

tunnel::TunnelFrame Relay::Impl::close_frame(std::uint32_t id, std::optional<tunnel::WsClosePayload> close) {
    std::string payload;
    if (close) {
        common::json::Writer w(payload);
        tunnel::write_ws_close_payload(*close, w);
    }
    return {tunnel::TunnelFrameKind::WsClose, id, tunnel::SharedBytes(std::move(payload))};
}

template <class Ws>
asio::awaitable<void> Relay::Impl::browser_to_pc(Ws& ws, OpenStream o, bool& pc_closed) {
    for (;;) {
        std::string message;
        const beast::error_code ec = co_await tunnel::read_message(ws, message);
        if (ec) {
            if (!pc_closed) {
                std::optional<tunnel::WsClosePayload> close;
                if (ec != websocket::error::closed)
                    close = tunnel::WsClosePayload{1001, {}};  // the browser left without a close
                else if (ws.reason().code != websocket::close_code::none)
                    close = tunnel::WsClosePayload{static_cast<std::uint16_t>(ws.reason().code),
                                                   std::string(ws.reason().reason.c_str())};
                auto closing = close_frame(o.id, close);
                auto tell_pc_task = tell_pc(o, std::move(closing));
                co_await std::move(tell_pc_task);
            }
            break;
        }
        const auto kind = ws.got_text() ? tunnel::TunnelFrameKind::WsText : tunnel::TunnelFrameKind::WsBinary;
        tunnel::TunnelFrame frame{kind, o.id, tunnel::SharedBytes(std::move(message))};
        auto to_pc_task = to_pc(o.connection, std::move(frame));
        auto sent = co_await std::move(to_pc_task);
        if (!sent) break;
    }
    std::lock_guard lock(mutex);
    o.entry->frames = {};  // the other direction's wait ends
}

template <class Ws>
asio::awaitable<void> Relay::Impl::pc_to_browser(Ws& ws, async::Receiver<tunnel::TunnelFrame>& frames,
                                                 bool& pc_closed) {
    auto& socket = beast::get_lowest_layer(ws);
    for (;;) {
        auto frame = co_await frames.recv();
        using Kind = tunnel::TunnelFrameKind;
        if (!frame || frame->kind == Kind::StreamError) break;
        if (frame->kind == Kind::WsText || frame->kind == Kind::WsBinary) {
            ws.text(frame->kind == Kind::WsText);
            auto [ec, n] = co_await ws.async_write(asio::buffer(frame->payload.text()), as_tuple);
            if (ec) {
                // The browser is gone, not the PC: the read side, failing on the closed
                // socket, tells the PC, whose stream would otherwise run on unheard.
                beast::error_code ignored;
                socket.close(ignored);
                co_return;
            }
        } else if (frame->kind == Kind::WsClose) {
            pc_closed = true;
            websocket::close_reason reason;
            if (!frame->payload.empty()) {
                auto read = tunnel::parse_tunnel_payload<tunnel::WsClosePayload>(*frame);
                if (read && may_carry_close_code(read->code))
                    reason = websocket::close_reason(static_cast<websocket::close_code>(read->code), read->reason);
            }
            auto [ec] = co_await ws.async_close(reason, as_tuple);
            (void)ec;   // the connection ends either way
            co_return;  // the browser's answer ends the read side
        }
    }
    // The stream ended without a close: the browser's connection is dropped.
    pc_closed = true;
    beast::error_code ignored;
    socket.close(ignored);
}

void Relay::Impl::count_viewers(const std::string& session_id, int change) {
    std::uint64_t connection = 0, viewers = 0;
    {
        std::lock_guard lock(mutex);
        auto it = sessions.find(session_id);
        if (it == sessions.end()) return;
        auto& count = it->second.record.viewers;
        count = change > 0 ? count + 1 : (count > 0 ? count - 1 : 0);
        viewers = count;
        connection = it->second.record.connection;
    }
    if (connection) queue_control(connection, tunnel::control::ViewerCount{viewers});
}

using HeaderParser = std::unique_ptr<http::request_parser<http::empty_body>>;
template asio::awaitable<bool> Relay::Impl::forward_http(tcp::socket&, beast::flat_buffer&, HeaderParser,
                                                         SupporterTarget, std::string);
template asio::awaitable<bool> Relay::Impl::forward_http(ssl::stream<tcp::socket>&, beast::flat_buffer&, HeaderParser,
                                                         SupporterTarget, std::string);
template asio::awaitable<void> Relay::Impl::forward_ws(PlainWs&, HeaderParser, SupporterTarget, std::string);
template asio::awaitable<void> Relay::Impl::forward_ws(TlsWs&, HeaderParser, SupporterTarget, std::string);

}  // namespace nimbra::relay
