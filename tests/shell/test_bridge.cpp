#include "test_bridge.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "shell/core_commands.h"
#include "shell/dispatch.h"

namespace nimbra::test_bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view route_prefix = "/__bridge/";
constexpr std::size_t max_message_size = 1 << 20;

std::string percent_decode(std::string_view in) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
            out.push_back(char(hex(in[i + 1]) * 16 + hex(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i] == '+' ? ' ' : in[i]);
        }
    }
    return out;
}

// The value of `key` in a query text, decoded; nothing when absent.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == key) return percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    }
    return std::nullopt;
}

struct Target {
    std::string_view path;
    std::string_view query;
};

Target split_target(std::string_view target) {
    auto end = target.find('#');
    target = target.substr(0, end);
    auto q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), target.substr(q + 1)};
}

class Bridge;

// One page's WebSocket: its own listeners (a page's handlers go with its connection), and
// a queue of outgoing texts written one at a time.
struct Connection {
    websocket::stream<beast::tcp_stream> ws;
    shell::EventListeners listeners;
    std::string page_url;
    bool local_page = false;
    std::deque<std::string> outgoing;
    bool writing = false;
    bool closed = false;

    explicit Connection(tcp::socket socket) : ws(std::move(socket)) {}
};

class Bridge final : public shell::Shell, public std::enable_shared_from_this<Bridge> {
public:
    Bridge(std::shared_ptr<asio::io_context> io, manifest::AppDescription description, shell::ShellHooks hooks)
        : io_owner_(io),
          io_(io.get()),
          description_(std::move(description)),
          hooks_(std::move(hooks)),
          acceptor_(*io_) {}

    common::Result<unsigned short> listen(unsigned short port) {
        beast::error_code ec;
        tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return common::make_error(fmt::format("cannot listen on 127.0.0.1:{}", port), ec.message());
        port_ = acceptor_.local_endpoint().port();
        own_origin_ = fmt::format("http://127.0.0.1:{}", port_);
        return port_;
    }

    void start() {
        description_.assets->on_startup();
        if (hooks_.setup) hooks_.setup(*this);
        asio::co_spawn(*io_, accept_loop(shared_from_this()), asio::detached);
    }

    void stop() {
        beast::error_code ignored;
        acceptor_.close(ignored);
        for (auto& weak : connections_) {
            if (auto c = weak.lock()) beast::get_lowest_layer(c->ws).close();
        }
    }

    // --- Shell --------------------------------------------------------------------
    void emit(std::string_view event, const nlohmann::json& payload) override {
        post([self = shared_from_this(), event = std::string(event), payload] {
            self->emit_to(event, payload, std::nullopt);
        });
    }

    void request_exit(int code) override {
        post([self = shared_from_this(), code] { self->exit_request(code); });
    }

    void show_window(std::string_view label) override {
        post([self = shared_from_this(), label = std::string(label)] {
            if (label == "main") self->focused_ = true;
            self->record({{"kind", "focus"}, {"window", label}});
        });
    }

    void set_tray_tooltip(std::string tooltip) override {
        post([self = shared_from_this(), tooltip = std::move(tooltip)] {
            self->record({{"kind", "tooltip"}, {"text", tooltip}});
        });
    }

    void post(std::function<void()> task) override { asio::post(*io_, std::move(task)); }

    common::Result<void> create_tray(const shell::TraySpec& spec) override {
        if (tray_made_) return common::make_error("the tray exists already");
        tray_made_ = true;
        nlohmann::json items = nlohmann::json::array();
        for (const auto& item : spec.items) items.push_back({{"id", item.id}, {"label", item.label}});
        record({{"kind", "tray"}, {"id", spec.id}, {"tooltip", spec.tooltip}, {"items", items}});
        return {};
    }

private:
    void record(nlohmann::json entry) {
        std::string line = shell::message_text(entry);
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
        records_.push_back(std::move(entry));
    }

    void exit_request(int code) {
        shell::Request request;
        if (hooks_.exit_requested) hooks_.exit_requested(code, request);
        if (request.prevented()) {
            record({{"kind", "exit"}, {"code", code}, {"prevented", true}});
            return;
        }
        record({{"kind", "exit"}, {"code", code}});
        if (hooks_.exiting) hooks_.exiting(code);
        // Unless asked to end as the window does, the bridge goes on serving, so that a test
        // can read what happened and go on.
        if (end_on_exit_ && !exit_code_) {
            exit_code_ = code;
            stop();
            io_->stop();
        }
    }

    void close_request() {
        shell::Request request;
        if (hooks_.close_requested) hooks_.close_requested("main", request);
        record({{"kind", "close"}, {"window", "main"}, {"prevented", request.prevented()}});
        // The bridge's one window closing is the last one closing.
        if (!request.prevented()) exit_request(0);
    }

public:
    void end_on_exit() { end_on_exit_ = true; }
    // SIGINT or SIGTERM: the end is decided as the window's run loop ending would decide
    // it, so the application lets go of the bridge before it goes.
    void end_by_signal() {
        if (hooks_.exiting) hooks_.exiting(0);
        stop();
    }
    std::optional<int> exit_code() const { return exit_code_; }

private:
    std::optional<shell::WindowFacts> window_facts(std::string_view label) const {
        const auto* settings = description_.window(label);
        if (!settings || label != "main") return std::nullopt;
        shell::WindowFacts facts;
        facts.title = settings->title.value_or(description_.settings.product_name);
        facts.inner_width = facts.outer_width = int(settings->width);
        facts.inner_height = facts.outer_height = int(settings->height);
        facts.visible = true;
        facts.focused = focused_;
        return facts;
    }

    void emit_to(std::string_view event, const nlohmann::json& payload, std::optional<std::string_view> window) {
        for (auto& weak : connections_) {
            auto c = weak.lock();
            if (!c || c->closed) continue;
            for (const auto& target : c->listeners.targets(event, window)) {
                nlohmann::json message{{"event", event}, {"handler", target.handler}, {"payload", payload}};
                send(c, shell::message_text(message));
            }
        }
    }

    // On the io thread only.
    void send(const std::shared_ptr<Connection>& c, std::string text) {
        if (c->closed) return;
        c->outgoing.push_back(std::move(text));
        if (!c->writing) {
            c->writing = true;
            asio::co_spawn(*io_, write_loop(shared_from_this(), c), asio::detached);
        }
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<Bridge> self, std::shared_ptr<Connection> c) {
        while (!c->outgoing.empty() && !c->closed) {
            std::string text = std::move(c->outgoing.front());
            c->outgoing.pop_front();
            c->ws.text(true);
            auto buffer = asio::buffer(text);
            auto [ec, n] = co_await c->ws.async_write(buffer, as_tuple);
            if (ec) {
                c->closed = true;
                break;
            }
        }
        c->writing = false;
        (void)self;
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<Bridge> self) {
        for (;;) {
            auto [ec, socket] = co_await self->acceptor_.async_accept(as_tuple);
            if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) co_return;
            if (ec) continue;
            asio::co_spawn(*self->io_, serve(self, std::move(socket)), asio::detached);
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<Bridge> self, tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(max_message_size);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_tuple);
            if (ec) co_return;
            http::request<http::string_body> request = parser.release();
            auto target = split_target(request.target());
            if (websocket::is_upgrade(request)) {
                if (target.path == "/__bridge/ws") {
                    auto socket_taken = stream.release_socket();
                    auto session = run_socket(self, std::move(socket_taken), std::move(request));
                    co_await std::move(session);
                    co_return;
                }
                auto refusal = plain(request, http::status::not_found, "not found\n");
                refusal.keep_alive(false);
                [[maybe_unused]] auto [wec, wn] = co_await http::async_write(stream, refusal, as_tuple);
                co_return;
            }
            auto response = self->answer(request, target);
            bool keep = response.keep_alive();
            auto [wec, wn] = co_await http::async_write(stream, response, as_tuple);
            if (wec || !keep) {
                beast::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    }

    static http::response<http::string_body> plain(const http::request<http::string_body>& request, http::status status,
                                                   std::string body,
                                                   std::string_view type = "text/plain; charset=utf-8") {
        http::response<http::string_body> response{status, request.version()};
        response.set(http::field::content_type, type);
        response.set(http::field::cache_control, "no-store");
        response.keep_alive(request.keep_alive());
        response.body() = std::move(body);
        response.prepare_payload();
        return response;
    }

    http::response<http::string_body> answer(const http::request<http::string_body>& request, const Target& target) {
        const bool get = request.method() == http::verb::get || request.method() == http::verb::head;
        if (target.path.starts_with(route_prefix)) {
            auto route = target.path.substr(route_prefix.size());
            if (get && route == "bridge.js")
                return plain(request, http::status::ok, socket_bridge_script(), "text/javascript");
            if (get && route == "records")
                return plain(request, http::status::ok, shell::message_text(records_), "application/json");
            if (request.method() == http::verb::post && route == "emit") {
                auto body = nlohmann::json::parse(request.body(), nullptr, false);
                if (!body.is_object() || !body.contains("event") || !body["event"].is_string() ||
                    !shell::valid_event_name(body["event"].get<std::string>()))
                    return plain(request, http::status::bad_request,
                                 "expected {\"event\": name, \"payload\": value}\n");
                emit_to(body["event"].get<std::string>(), body.value("payload", nlohmann::json(nullptr)), std::nullopt);
                return plain(request, http::status::ok, "emitted\n");
            }
            if (request.method() == http::verb::post && route == "close") {
                close_request();
                return plain(request, http::status::ok, "asked\n");
            }
            if (request.method() == http::verb::post && route == "tray") {
                auto item = query_value(target.query, "item");
                if (!item || item->empty()) return plain(request, http::status::bad_request, "expected ?item=<id>\n");
                if (hooks_.tray_item) hooks_.tray_item(*item);
                return plain(request, http::status::ok, "chosen\n");
            }
            return plain(request, http::status::not_found, "not found\n");
        }
        if (!get) return plain(request, http::status::method_not_allowed, "only GET\n");
        auto served =
            manifest::serve_asset(*description_.assets, target.path, description_.settings.content_security_policy);
        if (!served) return plain(request, http::status::not_found, "no such page\n");
        http::response<http::string_body> response{http::status::ok, request.version()};
        for (const auto& [name, value] : shell::page_headers(*served)) response.set(name, value);
        response.keep_alive(request.keep_alive());
        response.body() = std::move(served->body);
        response.prepare_payload();
        if (request.method() == http::verb::head) response.body().clear();
        return response;
    }

    // The page's origin decides local or remote; its address is taken from the script only
    // when it lies inside that origin, since the page could claim any other.
    void place_page(Connection& c, const http::request<http::string_body>& request, std::string_view query) {
        std::string origin(request[http::field::origin]);
        c.local_page = !origin.empty() && origin == own_origin_;
        auto page = query_value(query, "page");
        if (!origin.empty() && page && page->starts_with(origin + "/")) c.page_url = *page;
        else c.page_url = origin.empty() ? std::string() : origin + "/";
    }

    static asio::awaitable<void> run_socket(std::shared_ptr<Bridge> self, tcp::socket socket,
                                            http::request<http::string_body> request) {
        auto c = std::make_shared<Connection>(std::move(socket));
        self->place_page(*c, request, split_target(request.target()).query);
        c->ws.read_message_max(max_message_size);
        {
            auto [ec] = co_await c->ws.async_accept(request, as_tuple);
            if (ec) co_return;
        }
        std::erase_if(self->connections_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
        self->connections_.push_back(c);
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await c->ws.async_read(buffer, as_tuple);
            if (ec) break;
            std::string text = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            self->on_message(c, text);
        }
        c->closed = true;
        c->listeners.forget("main");
    }

    void on_message(const std::shared_ptr<Connection>& c, std::string_view text) {
        auto message = nlohmann::json::parse(text, nullptr, false);
        if (!message.is_object() || !message.contains("id") || !message["id"].is_number_unsigned()) return;
        auto id = message["id"].get<std::uint64_t>();
        std::weak_ptr<Connection> weak = c;
        // The responder may answer from any thread, now or later: the answer goes through
        // the io thread to the connection, if the page is still there.
        shell::Responder responder(
            [io = io_owner_.lock(), bridge = weak_from_this(), weak, id](bool ok, nlohmann::json value) {
                auto reply = shell::reply_envelope(ok, std::move(value));
                reply["id"] = id;
                asio::post(*io, [bridge, weak, text = shell::message_text(reply)]() mutable {
                    auto self = bridge.lock();
                    auto conn = weak.lock();
                    if (self && conn) self->send(conn, std::move(text));
                });
            });
        auto call = shell::parse_page_call(message);
        if (!call) {
            responder.reject(call.error());
            return;
        }
        shell::Invocation invocation;
        invocation.name = std::move(call->name);
        invocation.args = std::move(call->args);
        invocation.window_label = "main";
        invocation.webview_label = "main";
        invocation.page_url = c->page_url;
        invocation.local_page = c->local_page;
        invocation.responder = std::move(responder);
        shell::CoreContext core{
            description_, c->listeners,
            [this](std::string_view event, const nlohmann::json& payload, std::optional<std::string_view> window) {
                // Through the io thread's queue, as the window queues it on its main loop.
                post([self = shared_from_this(), event = std::string(event), payload,
                      window = window ? std::optional<std::string>(*window) : std::nullopt] {
                    self->emit_to(event, payload, window);
                });
            },
            [this](std::string_view label) { return window_facts(label); }};
        shell::dispatch_call(description_, hooks_, core, invocation);
    }

    // Answers may come from other threads after the bridge is gone: they hold the context,
    // never the bridge, whose handlers the context holds.
    std::weak_ptr<asio::io_context> io_owner_;
    asio::io_context* io_;
    manifest::AppDescription description_;
    shell::ShellHooks hooks_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::string own_origin_;
    std::vector<std::weak_ptr<Connection>> connections_;
    nlohmann::json records_ = nlohmann::json::array();
    bool tray_made_ = false;
    bool focused_ = false;
    bool end_on_exit_ = false;
    std::optional<int> exit_code_;
};

}  // namespace

std::string socket_bridge_script() {
    // The window's bridge, over a WebSocket to the page's own host: connected at the first
    // call, calls queued until it opens, each reply matched by its number; an event names
    // the page handler it is for.
    std::string bridge = shell::bridge_script("transport(message)");
    return fmt::format(R"JS((() => {{
  if (window.nimbra) return;
  const pending = new Map();
  const queue = [];
  let socket = null;
  let nextId = 1;
  const closedText = 'the bridge connection closed';
  function connect() {{
    if (location.protocol !== 'http:' && location.protocol !== 'https:') return null;
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const s = new WebSocket(`${{scheme}}://${{location.host}}/__bridge/ws?page=${{encodeURIComponent(location.href)}}`);
    s.onopen = () => {{ for (const text of queue.splice(0)) s.send(text); }};
    s.onmessage = (e) => {{
      const m = JSON.parse(e.data);
      if (Object.prototype.hasOwnProperty.call(m, 'event')) {{
        if (window.__nimbraDispatch) window.__nimbraDispatch(m.handler, m.event, m.payload);
        return;
      }}
      const done = pending.get(m.id);
      if (!done) return;
      pending.delete(m.id);
      delete m.id;
      done(m);
    }};
    s.onclose = () => {{
      queue.length = 0;
      for (const done of pending.values()) done({{ err: closedText }});
      pending.clear();
    }};
    return s;
  }}
  function transport(message) {{
    return new Promise((resolve) => {{
      if (!socket) socket = connect();
      if (!socket || socket.readyState > WebSocket.OPEN) {{ resolve({{ err: closedText }}); return; }}
      const id = nextId++;
      pending.set(id, resolve);
      const text = `{{"id":${{id}},${{message.slice(1)}}`;
      if (socket.readyState === WebSocket.OPEN) socket.send(text); else queue.push(text);
    }});
  }}
{bridge}}})();
)JS",
                       fmt::arg("bridge", bridge));
}

common::Result<int> run_test_bridge(manifest::AppDescription description, shell::ShellHooks hooks,
                                    BridgeOptions options) {
    if (!description.assets) return common::make_error("the application description has no page assets");
    auto io = std::make_shared<asio::io_context>(1);
    auto bridge = std::make_shared<Bridge>(io, std::move(description), std::move(hooks));
    auto port = bridge->listen(options.port);
    if (!port) return common::make_error(port.error(), port.cause());
    if (options.end_on_exit) bridge->end_on_exit();
    bridge->start();
    asio::signal_set signals(*io, SIGINT, SIGTERM);
    signals.async_wait([&](const beast::error_code& ec, int) {
        if (ec) return;
        bridge->end_by_signal();
        io->stop();
    });
    std::fprintf(stderr, "listening on http://127.0.0.1:%u\n", unsigned(*port));
    std::fflush(stderr);
    io->run();
    return bridge->exit_code().value_or(
        0);  // the signals go first, then the bridge; the context last, with the handlers that hold it
}

std::optional<BridgeOptions> read_bridge_options(int argc, char** argv) {
    BridgeOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--end-on-exit") {
            options.end_on_exit = true;
            continue;
        }
        if (!arg.starts_with("--port=")) return std::nullopt;
        auto digits = arg.substr(7);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), options.port);
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    }
    return options;
}

int run_bridge_program(int argc, char** argv, shell::ShellHooks hooks) {
    auto options = read_bridge_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--port=N] [--end-on-exit]\n", argv[0]);
        return 2;
    }
    auto description = manifest::build_app_context(std::make_unique<manifest::AssetTable>(manifest::embedded_assets()));
    if (!description) {
        std::fprintf(stderr, "%s\n", description.error().c_str());
        return 101;
    }
    auto code = run_test_bridge(std::move(*description), std::move(hooks), *options);
    if (!code) {
        std::fprintf(stderr, "%s: %s\n", code.error().c_str(), code.cause().c_str());
        return 1;
    }
    return *code;
}

}  // namespace nimbra::test_bridge
