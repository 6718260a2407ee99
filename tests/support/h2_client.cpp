#include "support/h2_client.h"

#include "support/loopback.h"

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>

namespace test_support {

std::string H2Reply::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

struct ClientStream {
    H2Reply reply;
    std::string outgoing;  // request body, or WebSocket frames to send
    std::size_t outgoing_sent = 0;
    bool outgoing_ended = false;
    bool done = false;  // closed
    bool headers_in = false;
    bool remote_ended = false;
    std::size_t ws_offset = 0;  // WebSocket bytes of reply.body already parsed
};

struct H2Client::Impl {
    std::unique_ptr<LoopbackClient> socket;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, ClientStream> streams;
    bool failed = false;
    std::mt19937 random{1234};

    ~Impl() {
        if (session) nghttp2_session_del(session);
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
    }

    bool write_all(const std::uint8_t* data, std::size_t size) {
        if (!ssl) return socket->send(std::string_view(reinterpret_cast<const char*>(data), size));
        while (size > 0) {
            const int n = SSL_write(ssl, data, static_cast<int>(size));
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void flush() {
        for (;;) {
            const std::uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(session, &data);
            if (n < 0) throw std::runtime_error(std::string("h2 send: ") + nghttp2_strerror(static_cast<int>(n)));
            if (n == 0) return;
            if (!write_all(data, static_cast<std::size_t>(n))) {
                failed = true;
                return;
            }
        }
    }

    // Reads what arrives within `wait`; false when the connection ended.
    bool read_once(std::chrono::milliseconds wait) {
        if (!(ssl && SSL_pending(ssl) > 0) && !socket->wait_readable(wait)) return true;
        std::string bytes;
        if (ssl) {
            char buffer[16384];
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) return false;
            bytes.assign(buffer, static_cast<std::size_t>(n));
        } else {
            auto received = socket->receive(std::chrono::milliseconds(0));
            if (received.bytes.empty()) return !received.ended;
            bytes = std::move(received.bytes);
        }
        return nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) >=
               0;
    }

    // Pumps the connection until `done` holds or the timeout passes.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            flush();
            if (done()) return true;
            if (failed) return false;
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (!read_once(std::min(left, std::chrono::milliseconds(100)))) {
                failed = true;
                return done();
            }
        }
    }

    static ssize_t read_outgoing(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                 std::uint32_t* flags, nghttp2_data_source*, void* user) {
        auto* self = static_cast<Impl*>(user);
        auto& s = self->streams[id];
        std::size_t n = std::min(length, s.outgoing.size() - s.outgoing_sent);
        std::memcpy(buf, s.outgoing.data() + s.outgoing_sent, n);
        s.outgoing_sent += n;
        if (s.outgoing_sent == s.outgoing.size()) {
            s.outgoing.clear();
            s.outgoing_sent = 0;
        }
        if (s.outgoing.empty() && s.outgoing_ended) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        } else if (n == 0) {
            return NGHTTP2_ERR_DEFERRED;
        }
        return static_cast<ssize_t>(n);
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        auto* self = static_cast<Impl*>(user);
        auto& s = self->streams[frame->hd.stream_id];
        std::string n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":status") {
            s.reply.status = static_cast<unsigned>(std::stoul(v));
        } else {
            s.reply.headers.emplace(n, v);
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<Impl*>(user);
        auto it = self->streams.find(frame->hd.stream_id);
        if (it == self->streams.end()) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS) it->second.headers_in = true;
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            it->second.remote_ended = true;
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                       void* user) {
        auto* self = static_cast<Impl*>(user);
        self->streams[id].reply.body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
        auto* self = static_cast<Impl*>(user);
        auto& s = self->streams[id];
        s.done = true;
        s.remote_ended = true;
        if (code != NGHTTP2_NO_ERROR) s.reply.reset = code;
        return 0;
    }

    std::int32_t submit(const std::string& method, const std::string& path, const std::string& authority,
                        const std::vector<std::pair<std::string, std::string>>& extra, bool with_body,
                        const std::string& body, bool keep_open) {
        std::vector<std::pair<std::string, std::string>> fields = {{":method", method},
                                                                   {":scheme", ssl ? "https" : "http"}};
        if (!path.empty()) fields.emplace_back(":path", path);
        if (!authority.empty()) fields.emplace_back(":authority", authority);
        for (const auto& f : extra) fields.push_back(f);
        std::vector<nghttp2_nv> nva;
        for (auto& [n, v] : fields) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                           n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_data_provider provider{};
        provider.read_callback = read_outgoing;
        std::int32_t id =
            nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), with_body ? &provider : nullptr, nullptr);
        if (id < 0) throw std::runtime_error(std::string("h2 submit: ") + nghttp2_strerror(id));
        auto& s = streams[id];
        s.outgoing = body;
        s.outgoing_ended = !keep_open;
        return id;
    }

    void queue(std::int32_t id, const std::string& bytes) {
        streams[id].outgoing += bytes;
        nghttp2_session_resume_data(session, id);
    }

    std::string frame(int opcode, const std::string& payload, bool masked) {
        std::string out;
        out.push_back(static_cast<char>(0x80 | opcode));
        const char mask_bit = masked ? static_cast<char>(0x80) : 0;
        if (payload.size() < 126) {
            out.push_back(static_cast<char>(mask_bit | static_cast<char>(payload.size())));
        } else if (payload.size() < 65536) {
            out.push_back(static_cast<char>(mask_bit | 126));
            out.push_back(static_cast<char>(payload.size() >> 8));
            out.push_back(static_cast<char>(payload.size() & 0xFF));
        } else {
            out.push_back(static_cast<char>(mask_bit | 127));
            for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
        }
        std::uint8_t key[4] = {0, 0, 0, 0};
        if (masked) {
            for (auto& k : key) k = static_cast<std::uint8_t>(random());
            out.append(reinterpret_cast<const char*>(key), 4);
        }
        for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
        return out;
    }

    // One complete message from the stream's bytes, if they hold one.
    // nullopt: not yet; a message with data "\xFF close" marks a close frame.
    std::optional<std::pair<int, std::string>> parse_message(ClientStream& s) {
        std::string message;
        int first_opcode = -1;
        std::size_t pos = s.ws_offset;
        const std::string& b = s.reply.body;
        for (;;) {
            if (b.size() < pos + 2) return std::nullopt;
            auto b0 = static_cast<std::uint8_t>(b[pos]);
            auto b1 = static_cast<std::uint8_t>(b[pos + 1]);
            std::size_t header = 2;
            std::uint64_t length = b1 & 0x7F;
            if (length == 126) {
                if (b.size() < pos + 4) return std::nullopt;
                length = static_cast<std::uint8_t>(b[pos + 2]) << 8 | static_cast<std::uint8_t>(b[pos + 3]);
                header = 4;
            } else if (length == 127) {
                if (b.size() < pos + 10) return std::nullopt;
                length = 0;
                for (int i = 0; i < 8; ++i) length = length << 8 | static_cast<std::uint8_t>(b[pos + 2 + i]);
                header = 10;
            }
            if (b1 & 0x80) throw std::runtime_error("the server masked a frame");
            if (b.size() < pos + header + length) return std::nullopt;
            std::string payload = b.substr(pos + header, length);
            pos += header + length;
            int opcode = b0 & 0x0F;
            if (opcode >= 8) {
                // Control frames may come between fragments; only close matters here.
                if (opcode == 8) {
                    s.ws_offset = pos;
                    return std::pair{8, payload};
                }
                if (first_opcode < 0) s.ws_offset = pos;
                continue;
            }
            if (first_opcode < 0) first_opcode = opcode;
            message += payload;
            if (b0 & 0x80) {
                s.ws_offset = pos;
                return std::pair{first_opcode, message};
            }
        }
    }
};

H2Client::H2Client(unsigned short port, Options options) : impl_(std::make_unique<Impl>()) {
    auto& im = *impl_;
    im.socket = std::make_unique<LoopbackClient>(port);
    im.socket->no_delay();
    if (options.tls) {
        im.ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(im.ctx, SSL_VERIFY_NONE, nullptr);
        if (options.tls12_only) SSL_CTX_set_max_proto_version(im.ctx, TLS1_2_VERSION);
        im.ssl = SSL_new(im.ctx);
        if (!options.alpn.empty()) {
            std::string wire;
            for (const auto& p : options.alpn) {
                wire.push_back(static_cast<char>(p.size()));
                wire += p;
            }
            SSL_set_alpn_protos(im.ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size()));
        }
        SSL_set_fd(im.ssl, im.socket->native_socket());
        if (SSL_connect(im.ssl) != 1) {
            ERR_clear_error();
            throw std::runtime_error("TLS handshake failed");
        }
    }
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, Impl::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Impl::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Impl::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Impl::on_close);
    nghttp2_session_client_new(&im.session, callbacks, &im);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(im.session, NGHTTP2_FLAG_NONE, nullptr, 0);
    im.flush();
}

H2Client::~H2Client() = default;

std::vector<H2Reply> H2Client::send(const std::vector<H2Request>& requests, std::chrono::milliseconds wait) {
    auto& im = *impl_;
    std::vector<std::int32_t> ids;
    for (const auto& r : requests)
        ids.push_back(im.submit(r.method, r.path, r.authority, r.headers, !r.body.empty(), r.body, false));
    im.pump(
        [&] {
            for (auto id : ids) {
                if (!im.streams[id].done) return false;
            }
            return true;
        },
        wait);
    std::vector<H2Reply> out;
    for (auto id : ids) {
        out.push_back(im.streams[id].reply);
        out.back().complete = im.streams[id].done;
        im.streams.erase(id);
    }
    return out;
}

bool H2Client::extended_connect_allowed() {
    auto& im = *impl_;
    im.pump(
        [&] { return nghttp2_session_get_remote_settings(im.session, NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL) == 1; },
        std::chrono::seconds(5));
    return nghttp2_session_get_remote_settings(im.session, NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL) == 1;
}

H2Client::WebSocket H2Client::open_websocket(const std::string& path,
                                             std::vector<std::pair<std::string, std::string>> headers) {
    auto& im = *impl_;
    if (!extended_connect_allowed()) throw std::runtime_error("the server does not allow extended CONNECT");
    headers.insert(headers.begin(), {":protocol", "websocket"});
    headers.emplace_back("sec-websocket-version", "13");
    WebSocket ws;
    ws.stream = im.submit("CONNECT", path, "127.0.0.1", headers, true, "", true);
    im.pump([&] { return im.streams[ws.stream].headers_in || im.streams[ws.stream].done; });
    ws.reply = im.streams[ws.stream].reply;
    return ws;
}

void H2Client::ws_send(const WebSocket& ws, bool binary, const std::string& data, bool masked) {
    impl_->queue(ws.stream, impl_->frame(binary ? 2 : 1, data, masked));
    impl_->flush();
}

void H2Client::ws_send_close(const WebSocket& ws) {
    impl_->queue(ws.stream, impl_->frame(8, std::string("\x03\xE8", 2), true));
    impl_->flush();
}

std::optional<WsMessageIn> H2Client::ws_receive(const WebSocket& ws, std::chrono::milliseconds timeout) {
    auto& im = *impl_;
    std::optional<std::pair<int, std::string>> message;
    im.pump(
        [&] {
            auto& s = im.streams[ws.stream];
            message = im.parse_message(s);
            return message.has_value() || s.remote_ended;
        },
        timeout);
    if (!message || message->first == 8) return std::nullopt;
    return WsMessageIn{message->first == 2, std::move(message->second)};
}

bool H2Client::ws_ended(const WebSocket& ws, std::chrono::milliseconds timeout) {
    auto& im = *impl_;
    return im.pump([&] { return im.streams[ws.stream].remote_ended; }, timeout);
}

std::string H2Client::tls_version() const { return impl_->ssl ? SSL_get_version(impl_->ssl) : ""; }

std::string H2Client::negotiated_alpn() const {
    if (!impl_->ssl) return {};
    const unsigned char* data = nullptr;
    unsigned size = 0;
    SSL_get0_alpn_selected(impl_->ssl, &data, &size);
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace test_support
