#include "fake_local_server.h"

#include "common/socket.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace nimbra::tunnel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }
void Sha256::add(std::string_view data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data.data(), data.size());
}
std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string out;
    char hex[3];
    for (unsigned char c : digest) {
        std::snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
    }
    return out;
}

namespace {
// A block whose length shares no factor with the pieces' sizes, so a piece out of place shows.
constexpr std::size_t pattern_period = 65521;
const std::string& pattern_block() {
    static const std::string block = [] {
        std::string b(pattern_period, '\0');
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        return b;
    }();
    return block;
}
}  // namespace

char big_pattern(std::uint64_t offset) { return pattern_block()[offset % pattern_period]; }

void big_pattern_piece(std::uint64_t offset, std::string& out) {
    const std::string& block = pattern_block();
    std::size_t at = offset % pattern_period;
    for (std::size_t filled = 0; filled < out.size();) {
        const std::size_t n = std::min(out.size() - filled, block.size() - at);
        out.replace(filled, n, block, at, n);
        filled += n;
        at = 0;
    }
}

FakeLocalServer::FakeLocalServer() : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] {
        for (;;) {
            tcp::socket socket(context_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            std::lock_guard guard(lock_);
            const int id = ++accepted_;
            connection_threads_.emplace_back([this, s = std::move(socket), id]() mutable { serve(std::move(s), id); });
        }
    });
}

FakeLocalServer::~FakeLocalServer() {
    stopping_ = true;
    boost::system::error_code ec;
    {
        // Wakes the accept with a connection of our own.
        tcp::socket poke(context_);
        poke.connect(acceptor_.local_endpoint(), ec);
    }
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(lock_);
        for (auto* socket : open_sockets_) socket->shutdown(tcp::socket::shutdown_both, ec);
        threads.swap(connection_threads_);
    }
    for (auto& t : threads) t.join();
}

std::vector<SeenRequest> FakeLocalServer::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}
std::vector<SeenWebSocket> FakeLocalServer::websockets() const {
    std::lock_guard guard(lock_);
    return websockets_;
}
int FakeLocalServer::connections_accepted() const {
    std::lock_guard guard(lock_);
    return accepted_;
}
int FakeLocalServer::connections_closed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

namespace {
Headers headers_of(const http::fields& fields) {
    Headers out;
    for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return out;
}

void respond(tcp::socket& socket, unsigned status, std::string body, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "text/plain");
    res.body() = std::move(body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    boost::system::error_code ec;
    http::write(socket, res, ec);
}
}  // namespace

// Waits, reading nothing, until the client has closed the connection or the server stops.
void FakeLocalServer::wait_for_peer_close(tcp::socket& socket) {
    while (!stopping_) {
        const auto state = common::socket_state(static_cast<std::uintptr_t>(socket.native_handle()));
        if (state.peer_closed || state.failed) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void FakeLocalServer::serve(tcp::socket socket, int id) {
    {
        std::lock_guard guard(lock_);
        open_sockets_.push_back(&socket);
    }
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        http::read_header(socket, buffer, parser, ec);
        if (ec) break;
        if (websocket::is_upgrade(parser.get()) && parser.get().target() == "/hold-upgrade") {
            std::size_t index;
            {
                std::lock_guard guard(lock_);
                websockets_.push_back({std::string(parser.get().target()), headers_of(parser.get()), {}, false});
                index = websockets_.size() - 1;
            }
            wait_for_peer_close(socket);
            std::lock_guard guard(lock_);
            websockets_[index].closed = true;
            break;
        }
        if (websocket::is_upgrade(parser.get())) {
            serve_websocket(socket, {}, &parser);
            break;
        }
        std::size_t index;
        {
            std::lock_guard guard(lock_);
            const auto& req = parser.get();
            requests_.push_back(
                {id, std::string(req.method_string()), std::string(req.target()), headers_of(req), {}, false});
            index = requests_.size() - 1;
        }
        const std::string target(parser.get().target());
        const bool keep_alive = parser.get().keep_alive();
        auto read_body = [&] {
            http::read(socket, buffer, parser, ec);
            std::lock_guard guard(lock_);
            requests_[index].body = parser.get().body();
            requests_[index].body_complete = !ec;
        };
        if (target.rfind("/wait", 0) == 0) {
            wait_for_peer_close(socket);  // as pylk's long poll: no answer yet, the body never read
            break;
        }
        if (target == "/respond-first") {
            respond(socket, 200, "early", true);
            read_body();
            if (ec) break;
            continue;
        }
        if (target == "/hold-body") {
            std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst";
            asio::write(socket, asio::buffer(raw), ec);
            read_body();
            std::string more = "after body " + std::to_string(parser.get().body().size());
            asio::write(socket, asio::buffer(more), ec);
            char sink[1024];
            while (!ec) socket.read_some(asio::buffer(sink), ec);
            break;
        }
        read_body();
        if (ec) break;
        if (target.rfind("/big?n=", 0) == 0) {
            const std::uint64_t n = std::stoull(target.substr(7));
            http::response<http::empty_body> res{http::status::ok, 11};
            res.content_length(n);
            http::response_serializer<http::empty_body> sr(res);
            http::write_header(socket, sr, ec);
            std::string piece;
            for (std::uint64_t at = 0; at < n && !ec;) {
                const std::uint64_t size = std::min<std::uint64_t>(n - at, 256 * 1024);
                piece.resize(size);
                big_pattern_piece(at, piece);
                asio::write(socket, asio::buffer(piece), ec);
                at += size;
            }
        } else if (target == "/no-content") {
            http::response<http::empty_body> res{http::status::no_content, 11};
            http::write(socket, res, ec);
        } else if (target == "/chunked") {
            std::string raw =
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
                "chunked\r\n\r\n3\r\none\r\n3\r\ntwo\r\n5\r\nthree\r\n0\r\nx-trailer: t\r\n\r\n";
            asio::write(socket, asio::buffer(raw), ec);
        } else if (target == "/until-close") {
            std::string raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nonetwothree";
            asio::write(socket, asio::buffer(raw), ec);
            break;
        } else if (target == "/upload") {
            const std::string& body = parser.get().body();
            respond(socket, 200, std::to_string(body.size()) + " " + sha256_hex(body), keep_alive);
        } else if (target == "/hold") {
            std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst";
            asio::write(socket, asio::buffer(raw), ec);
            char sink[1024];
            while (!ec) socket.read_some(asio::buffer(sink), ec);
        } else if (target == "/close-after") {
            respond(socket, 200, "bye", true);
            break;
        } else if (target == "/odd-headers") {
            std::string raw =
                "HTTP/1.1 200 OK\r\nX-Plain: yes\r\nX-Utf8: gr\xc3\xbc\xc3\x9f\r\nConnection: keep-alive\r\n"
                "Set-Cookie: a=1\r\nKeep-Alive: timeout=5\r\nSet-Cookie: b=2\r\nContent-Length: 2\r\n\r\nok";
            asio::write(socket, asio::buffer(raw), ec);
        } else {
            respond(socket, 200, "ok", keep_alive);
        }
        if (ec || !keep_alive) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::lock_guard guard(lock_);
    open_sockets_.erase(std::find(open_sockets_.begin(), open_sockets_.end(), &socket));
    socket.close(ec);
    ++closed_;
}

void FakeLocalServer::serve_websocket(tcp::socket& socket, std::string, void* upgrade) {
    auto& parser = *static_cast<http::request_parser<http::string_body>*>(upgrade);
    const auto& req = parser.get();
    std::size_t index;
    {
        std::lock_guard guard(lock_);
        websockets_.push_back({std::string(req.target()), headers_of(req), {}, false});
        index = websockets_.size() - 1;
    }
    std::string chosen;
    const std::string offered(req[http::field::sec_websocket_protocol]);
    if (!offered.empty()) chosen = offered.substr(0, offered.find(','));
    websocket::stream<tcp::socket&> ws(socket);
    ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
        if (!chosen.empty()) res.set(http::field::sec_websocket_protocol, chosen);
    }));
    boost::system::error_code ec;
    ws.accept(req, ec);
    auto record = [&](std::string text) {
        std::lock_guard guard(lock_);
        websockets_[index].messages.push_back(std::move(text));
    };
    while (!ec) {
        beast::flat_buffer buffer;
        ws.read(buffer, ec);
        if (ec == websocket::error::closed) {
            record("close " + std::to_string(ws.reason().code) + " " + std::string(ws.reason().reason.c_str()));
            break;
        }
        if (ec) break;
        std::string text = beast::buffers_to_string(buffer.data());
        record(text);
        if (text.rfind("close", 0) == 0) {
            websocket::close_reason reason;
            if (text.size() > 6) {
                reason.code = static_cast<std::uint16_t>(std::stoi(text.substr(6, 4)));
                if (text.size() > 11) reason.reason = text.substr(11);
            }
            ws.close(reason, ec);
            break;
        }
        if (text == "ping") {
            ws.ping({}, ec);
            ws.text(true);
            ws.write(asio::buffer(std::string("after ping")), ec);
            continue;
        }
        if (text == "quiet") continue;
        if (text == "stream") {
            // As pylk streams: messages without end, and nothing read any more, so a close
            // from the client is never answered. Ends when a write fails.
            ws.text(true);
            for (std::uint64_t n = 0; !ec && !stopping_; ++n) {
                ws.write(asio::buffer("tick " + std::to_string(n)), ec);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            break;
        }
        ws.text(ws.got_text());
        ws.write(buffer.data(), ec);
    }
    std::lock_guard guard(lock_);
    websockets_[index].closed = true;
}

}  // namespace nimbra::tunnel::testing
