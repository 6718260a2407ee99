#include "tunnel/relay_socket.h"

#include "async/use_tuple.h"
#include "common/log.h"
#include "net/time_limit.h"
#include "proxy_connect/connect_request.h"
#include "tunnel/failure_cause.h"
#include "tunnel/reader.h"
#include "tunnel/writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <vector>

namespace nimbra::tunnel {

std::string_view builtin_root_certificates();  // the embedded bundle

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using async::use_tuple;
using common::make_error;
using common::Result;

std::shared_ptr<spdlog::logger> proxy_log() { return common::log::get("pylk_support_wrapper::proxy_connect"); }

std::vector<X509*> read_certificates(std::string_view pem) {
    std::vector<X509*> out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return out;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(cert);
    ERR_clear_error();  // the end of the text reads as an error
    BIO_free(bio);
    return out;
}

// Parsed once; every context takes its own reference to each.
const std::vector<X509*>& builtin_roots() {
    struct Roots {
        std::vector<X509*> certificates = read_certificates(builtin_root_certificates());
        ~Roots() {
            for (X509* c : certificates) X509_free(c);
        }
    };
    static const Roots roots;
    return roots.certificates;
}

bool is_ip_literal(std::string_view host) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(host), ec);
    (void)address;
    return !ec;
}

// The failure of a TLS handshake, with the certificate check's own words when it failed there.
std::string tls_failure(SSL* ssl, const boost::system::error_code& ec) {
    long verify = SSL_get_verify_result(ssl);
    return tls_failure_cause(ec, verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "");
}

void apply_settings(auto& ws, const WebSocketSettings& settings) {
    ws.read_message_max(settings.max_message_size);
    ws.write_buffer_bytes(settings.write_buffer_size);
    ws.auto_fragment(false);  // one message, one frame, as large as it is
    // The upgrade request stays the standard one: no user agent.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    ws.binary(true);
}

// TLS (wss) and the upgrade over a connected socket.
asio::awaitable<Result<void>> handshake(RelayWebSocket& relay, const net::Url& url, WebSocketSettings settings) {
    const std::string host_header = url.host + (url.port ? ":" + std::to_string(*url.port) : "");
    const std::string target = url.target();
    const std::string name = url.host_for_resolution();
    auto run = [&](auto& ws) -> asio::awaitable<Result<void>> {
        apply_settings(ws, settings);
        if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, RelayWebSocket::TlsStream>) {
            auto& tls = ws.next_layer();
            SSL* ssl = tls.native_handle();
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            if (is_ip_literal(name)) {
                X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
            } else {
                SSL_set_tlsext_host_name(ssl, name.c_str());
                X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
            }
            auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
            if (tls_ec) co_return make_error(tls_failure(ssl, tls_ec));
        }
        auto [ec] = co_await ws.async_handshake(host_header, target, use_tuple);
        if (ec) co_return make_error(upgrade_failure_cause(ec));
        co_return Result<void>();
    };
    auto op = relay.visit(run);
    auto outcome = co_await std::move(op);
    co_return outcome;
}

// A new socket on the attempt's strand, which every operation of the connection then uses.
asio::awaitable<tcp::socket> strand_socket() {
    auto executor = co_await asio::this_coro::executor;
    co_return tcp::socket(executor);
}

// Resolves and connects; the addresses are tried in turn.
asio::awaitable<Result<void>> open_tcp(tcp::socket& socket, tcp::resolver& resolver, std::string host,
                                       std::uint16_t port) {
    const std::string service = std::to_string(port);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(host, service, use_tuple);
    if (resolve_ec) co_return make_error(resolve_failure_cause(resolve_ec));
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
    (void)endpoint;
    if (connect_ec) co_return make_error(connect_failure_cause(connect_ec));
    co_return Result<void>();
}

Result<std::shared_ptr<RelayWebSocket>> make_relay(tcp::socket socket, bool secure, std::string_view extra_root_pem) {
    if (!secure) return std::make_shared<RelayWebSocket>(std::move(socket));
    auto tls = make_tls_client_context(extra_root_pem);
    if (!tls) return tls.error_value();
    return std::make_shared<RelayWebSocket>(std::move(socket), std::move(tls).value());
}

asio::awaitable<Result<std::shared_ptr<RelayWebSocket>>> direct_steps(const net::Url& url, WebSocketSettings settings,
                                                                      const RelayConnectOptions& options,
                                                                      tcp::socket& socket, tcp::resolver& resolver,
                                                                      std::shared_ptr<RelayWebSocket>& relay) {
    if (url.scheme != "ws" && url.scheme != "wss") co_return make_error("URL scheme not supported");
    auto opened = co_await open_tcp(socket, resolver, url.host_for_resolution(), *url.port_or_known_default());
    if (!opened) co_return opened.error_value();
    if (options.tcp_nodelay) {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
    }
    auto made = make_relay(std::move(socket), url.scheme == "wss", options.extra_root_pem);
    if (!made) co_return made.error_value();
    relay = *made;
    auto shaken = co_await handshake(*relay, url, settings);
    if (!shaken) co_return shaken.error_value();
    co_return relay;
}

asio::awaitable<Result<RelayConnection>> connect_direct(const std::string& url_text, const net::Url& url,
                                                        WebSocketSettings settings,
                                                        const RelayConnectOptions& options) {
    const std::string failure = fmt::format("failed to connect to relay {}", net::redact_credentials(url_text));
    auto socket = co_await strand_socket();
    tcp::resolver resolver(socket.get_executor());
    std::shared_ptr<RelayWebSocket> relay;
    auto steps = direct_steps(url, settings, options, socket, resolver, relay);
    auto outcome = co_await net::within(options.sleep, connect_step_limit, std::move(steps), [&] {
        resolver.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
        if (relay) relay->drop();
    });
    if (!outcome) co_return make_error(failure, "timed out");
    if (!*outcome) co_return make_error(failure, outcome->error());
    co_return RelayConnection{std::move(outcome)->value(), std::nullopt};
}

asio::awaitable<Result<RelayConnection>> connect_through_proxy(const std::string& url_text, const net::Url& url,
                                                               const net::Url& proxy, WebSocketSettings settings,
                                                               const RelayConnectOptions& options) {
    if (url.host.empty()) co_return make_error("relay url missing host for proxy CONNECT");
    auto relay_port = url.port_or_known_default();
    if (!relay_port) co_return make_error("relay url missing port for proxy CONNECT");
    const std::string label = proxy_connect::proxy_log_label(proxy);
    // Basic credentials in clear text to a proxy the user named as https: refused, before
    // anything is sent.
    if (proxy.scheme == "https" && proxy.has_credentials())
        co_return make_error(fmt::format("refusing to send proxy credentials unencrypted to https proxy {}", label));
    proxy_log()->info("connecting outbound tunnel via HTTP CONNECT proxy proxy={} target={}:{}", label, url.host,
                      *relay_port);
    if (proxy.host.empty()) co_return make_error("proxy url missing host");
    const std::uint16_t proxy_port = proxy.port_or_known_default().value_or(8080);

    auto socket = co_await strand_socket();
    tcp::resolver resolver(socket.get_executor());
    auto close = [&] {
        resolver.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
    };

    auto opening = open_tcp(socket, resolver, proxy.host_for_resolution(), proxy_port);
    auto opened = co_await net::within(options.sleep, connect_step_limit, std::move(opening), close);
    if (!opened) co_return make_error("timed out connecting to HTTP proxy");
    if (!*opened)
        co_return make_error(fmt::format("failed connecting to HTTP proxy {}:{}", proxy.host, proxy_port),
                             opened->error());
    if (options.tcp_nodelay) {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
    }

    const std::string target = proxy_connect::connect_target(url.host, *relay_port);
    const std::string request = proxy_connect::connect_request(target, proxy);
    auto writing = [&]() -> asio::awaitable<Result<void>> {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
        (void)n;
        if (ec) co_return make_error(ec.message());
        co_return Result<void>();
    };
    auto write_op = writing();
    auto written = co_await net::within(options.sleep, connect_step_limit, std::move(write_op), close);
    if (!written) co_return make_error("timed out writing HTTP CONNECT request");
    if (!*written) co_return written->error_value();

    std::string reply;
    reply.reserve(proxy_connect::reply_buffer_capacity);
    auto reading = proxy_connect::read_connect_response(socket, reply);
    auto read = co_await net::within(options.sleep, connect_step_limit, std::move(reading), close);
    if (!read) co_return make_error("timed out reading HTTP CONNECT response");
    if (!*read) co_return read->error_value();
    if (auto accepted = proxy_connect::check_connect_reply(reply, target); !accepted) co_return accepted.error_value();

    const std::string failure =
        fmt::format("failed websocket/TLS handshake through proxy to {}", net::redact_credentials(url_text));
    auto made = make_relay(std::move(socket), url.scheme == "wss", options.extra_root_pem);
    if (!made) co_return make_error(failure, made.error());
    auto relay = *made;
    auto shaking = handshake(*relay, url, settings);
    auto shaken = co_await net::within(options.sleep, connect_step_limit, std::move(shaking), [&] { relay->drop(); });
    if (!shaken) co_return make_error(failure, "timed out");
    if (!*shaken) co_return make_error(failure, shaken->error());
    co_return RelayConnection{relay, label};
}

}  // namespace

RelayWebSocket::RelayWebSocket(tcp::socket socket) : ws_(std::in_place_index<0>, std::move(socket)) {}

RelayWebSocket::RelayWebSocket(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls)
    : tls_(std::move(tls)), ws_(std::in_place_index<1>, std::move(socket), *tls_) {}

RelayWebSocket::executor_type RelayWebSocket::get_executor() {
    return visit([](auto& ws) -> executor_type { return ws.get_executor(); });
}

namespace {

// One binary message made of `buffers`, which stay alive until it is written.
template <class Buffers>
asio::awaitable<Result<void>> write_buffers(RelayWebSocket& relay, Buffers buffers) {
    auto send = [&](auto& ws) -> asio::awaitable<Result<void>> {
        auto [ec, n] = co_await ws.async_write(buffers, use_tuple);
        (void)n;
        if (ec) co_return make_error(ec.message());
        co_return Result<void>();
    };
    auto op = relay.visit(send);
    auto outcome = co_await std::move(op);
    co_return outcome;
}

}  // namespace

asio::awaitable<Result<void>> RelayWebSocket::write_message(std::string message) {
    auto op = write_buffers(*this, asio::buffer(message));
    auto outcome = co_await std::move(op);
    co_return outcome;
}

asio::awaitable<Result<void>> RelayWebSocket::write_frame(TunnelFrame frame) {
    const auto header = frame_header(frame);
    auto op = write_buffers(*this, frame_buffers(header, frame));
    auto outcome = co_await std::move(op);
    co_return outcome;
}

asio::awaitable<Result<std::optional<TunnelFrame>>> RelayWebSocket::read_frame() {
    auto read = [](auto& ws) { return read_tunnel_message(ws); };
    auto op = visit(read);
    auto outcome = co_await std::move(op);
    co_return outcome;
}

asio::awaitable<Result<std::optional<LimitedFrame>>> RelayWebSocket::read_limited_frame(PayloadLimit limit) {
    auto read = [&](auto& ws) { return read_limited_message(ws, limit, scratch_); };
    auto op = visit(read);
    auto outcome = co_await std::move(op);
    co_return outcome;
}

void RelayWebSocket::drop() {
    boost::system::error_code ignored;
    visit([&](auto& ws) { beast::get_lowest_layer(ws).close(ignored); });
}

Result<std::shared_ptr<asio::ssl::context>> make_tls_client_context(std::string_view extra_root_pem) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_verify_mode(asio::ssl::verify_peer);
    X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
    for (X509* root : builtin_roots()) X509_STORE_add_cert(store, root);
    if (!extra_root_pem.empty()) {
        auto extra = read_certificates(extra_root_pem);
        if (extra.empty()) return make_error("no certificate in the given root file");
        for (X509* root : extra) {
            X509_STORE_add_cert(store, root);
            X509_free(root);
        }
    }
    ERR_clear_error();  // a root already in the store reads as an error
    return context;
}

asio::awaitable<Result<RelayConnection>> connect_relay(std::string url_text, WebSocketSettings settings,
                                                       RelayConnectOptions options) {
    auto url = net::parse_url(url_text);
    if (!url) co_return make_error(fmt::format("invalid ws url: {}", net::redact_credentials(url_text)), url.error());
    auto proxy = proxy_connect::resolve_proxy(*url, options.proxy_sources);
    // One strand for the whole attempt: a step and its time limit then never run at the same
    // time, and the connection keeps the strand for its reads and writes afterwards.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto attempt = [](std::string text, net::Url to, std::optional<net::Url> via, WebSocketSettings with,
                      RelayConnectOptions how) -> asio::awaitable<std::optional<Result<RelayConnection>>> {
        if (!via) {
            auto direct = co_await connect_direct(text, to, with, how);
            co_return direct;
        }
        auto tunnelled = co_await connect_through_proxy(text, to, *via, with, how);
        co_return tunnelled;
    };
    auto on_strand = attempt(url_text, *url, std::move(proxy), settings, std::move(options));
    auto outcome = co_await asio::co_spawn(strand, std::move(on_strand), asio::use_awaitable);
    co_return std::move(*outcome);
}

}  // namespace nimbra::tunnel
