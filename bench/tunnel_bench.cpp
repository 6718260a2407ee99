// Supporters' traffic through our relay (nimbra-relay) and the PC's tunnel (nimbra-driver
// tunnel), against the same local server reached directly in the same run. Everything on
// loopback; each relay and tunnel is a fresh pair of processes.
//
// - pylk on a 1920x1080 Xvfb with full-screen motion and an acknowledging viewer: frames
//   per second direct, then through relay and tunnel; then both viewers at once, and for
//   each video message (frame and stripe) its arrival through the tunnel minus its direct
//   arrival.
// - A synthetic local server: WebSocket messages of 1 KiB, 64 KiB and 512 KiB pushed as
//   fast as they are read, and a 1 GiB HTTP download; MB/s through relay and tunnel
//   against direct.
// - 100-byte WebSocket echoes, idle and beside a bulk stream (with Nagle's algorithm on
//   the tunnel's relay connection, as the product runs, and with TCP_NODELAY): the latency
//   the two hops add.
// - A slow viewer (1 MB/s for 20 s) of 512 KiB messages: the peak memory growth of the
//   tunnel and of the relay against the bound of their queues, then every message arrives
//   in order once it reads fast again.
//
// - The 1 GiB download in several runs, each through a fresh relay and tunnel after
//   supporters left pushed WebSockets (half of them killed): the CPU of both while nothing
//   is carried, each figure and the spread, slowest against the median.
//
//   build/release/bench/tunnel_bench [--quick] [--phase=throughput|downloads|echo|slow|video]...
//
// --quick: a smoke run with short phases and small sizes (seconds, not minutes).
// --phase: only the phases named (may be given more than once); all of them by default.
#include "support/build_file.h"
#include "support/process.h"
#include "support/ws_client.h"
#include "support/xvfb.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
// Last: Xlib's macros (None, Status, ...) clash with the names of other headers.
#include "frame_acks.h"
#include "screen_motion.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using test_support::Process;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const std::string password = "bench";
constexpr const char* pylk_cores = "0,1";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Resident memory of a process in bytes, from /proc; 0 once it is gone.
std::uint64_t resident_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

// The largest resident size of a few processes, sampled every 20 ms while it lives.
class PeakMemory {
public:
    explicit PeakMemory(std::vector<pid_t> pids) : pids_(std::move(pids)), peaks_(pids_.size(), 0) {
        for (std::size_t i = 0; i < pids_.size(); ++i) start_.push_back(resident_bytes(pids_[i]));
        thread_ = std::thread([this] {
            while (!stop_) {
                {
                    std::lock_guard lock(mutex_);
                    for (std::size_t i = 0; i < pids_.size(); ++i)
                        peaks_[i] = std::max(peaks_[i], resident_bytes(pids_[i]));
                }
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~PeakMemory() {
        stop_ = true;
        thread_.join();
    }
    // Peak minus the size when sampling began.
    double growth_mib(std::size_t i) {
        std::lock_guard lock(mutex_);
        return (double(std::max(peaks_[i], start_[i])) - double(start_[i])) / (1024.0 * 1024.0);
    }

private:
    std::vector<pid_t> pids_;
    std::vector<std::uint64_t> start_, peaks_;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---------------------------------------------------------------------------------------
// The synthetic local server (what pylk is in the product): blocking Beast, one thread per
// connection, Nagle off as pylk has it.
//   GET /download?bytes=N           N bytes with a content-length
//   WebSocket /push?size=N&count=C  binary messages of N bytes (C of them, then a close;
//                                   0: until the peer leaves), each starting with its
//                                   number (8 bytes, big-endian) and ending with its low byte
//   WebSocket /echo                 every message back
class LocalServer {
public:
    LocalServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        port_ = acceptor_.local_endpoint().port();
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~LocalServer() {
        stop_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
        accept_thread_.join();
        std::vector<Connection> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(connections_);
        }
        for (auto& c : all) ::shutdown(c.socket->native_handle(), SHUT_RDWR);
        for (auto& c : all) c.thread.join();
    }
    unsigned short port() const { return port_; }

private:
    struct Connection {
        std::shared_ptr<tcp::socket> socket;
        std::thread thread;
    };

    void accept_loop() {
        while (!stop_) {
            auto socket = std::make_shared<tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*socket, ec);
            if (ec || stop_) return;
            std::lock_guard lock(mutex_);
            connections_.push_back({socket, std::thread([socket] { serve(*socket); })});
        }
    }

    static std::uint64_t query_number(const std::string& target, const std::string& name) {
        const auto at = target.find(name + "=");
        return at == std::string::npos ? 0 : std::strtoull(target.c_str() + at + name.size() + 1, nullptr, 10);
    }

    // Requests one after the other on a connection kept alive, as pylk serves them: the
    // tunnel's pool sends the next download on the same connection.
    static void serve(tcp::socket& socket) {
        boost::system::error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            http::read(socket, buffer, request, ec);
            if (ec) return;
            const std::string target(request.target());
            if (websocket::is_upgrade(request)) {
                websocket::stream<tcp::socket&> ws(socket);
                ws.auto_fragment(false);
                ws.read_message_max(64 * 1024 * 1024);
                ws.accept(request, ec);
                if (ec) return;
                if (target.rfind("/push", 0) == 0)
                    push(ws, query_number(target, "size"), query_number(target, "count"));
                else if (target.rfind("/echo", 0) == 0) echo(ws);
                return;
            }
            if (target.rfind("/download", 0) == 0) {
                const std::uint64_t total = query_number(target, "bytes");
                const std::string head =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    std::to_string(total) + "\r\n\r\n";
                asio::write(socket, asio::buffer(head), ec);
                static const std::string chunk(256 * 1024, 'd');
                for (std::uint64_t sent = 0; !ec && sent < total;) {
                    const std::size_t n = std::size_t(std::min<std::uint64_t>(chunk.size(), total - sent));
                    asio::write(socket, asio::buffer(chunk.data(), n), ec);
                    sent += n;
                }
            } else {
                asio::write(socket, asio::buffer(std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")),
                            ec);
            }
            if (ec || !request.keep_alive()) {
                socket.shutdown(tcp::socket::shutdown_send, ec);
                return;
            }
        }
    }

    // Like any real server it hears the peer's close while it pushes: a tunnel that passes
    // on the supporter's close would otherwise go on reading (and dropping) the stream until
    // the end of the run, on the cores of the phases after it. A look every 1 MiB or so.
    static void push(websocket::stream<tcp::socket&>& ws, std::uint64_t size, std::uint64_t count) {
        size = std::max<std::uint64_t>(size, 9);
        std::string message(size, 'p');
        ws.binary(true);
        boost::system::error_code ec;
        const std::uint64_t look_every = std::max<std::uint64_t>(1, (1u << 20) / size);
        for (std::uint64_t n = 0; count == 0 || n < count; ++n) {
            for (int i = 0; i < 8; ++i) message[i] = char(n >> (56 - 8 * i));
            message.back() = char(n);
            ws.write(asio::buffer(message), ec);
            if (ec) return;
            if (n % look_every == 0 && ws.next_layer().available(ec) > 0) {
                beast::flat_buffer incoming;
                ws.read(incoming, ec);  // a close is answered inside the read, which then fails
                if (ec) return;
            }
        }
        ws.close(websocket::close_code::normal, ec);
        beast::flat_buffer rest;
        while (!ec) ws.read(rest, ec), rest.clear();  // until the peer's close arrives
    }

    static void echo(websocket::stream<tcp::socket&>& ws) {
        beast::flat_buffer buffer;
        for (;;) {
            boost::system::error_code ec;
            ws.read(buffer, ec);
            if (ec) return;
            ws.binary(ws.got_binary());
            ws.write(buffer.data(), ec);
            if (ec) return;
            buffer.clear();
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Connection> connections_;
    std::thread accept_thread_;
};

// ---------------------------------------------------------------------------------------
// Our relay and the PC's tunnel to a local port, as two processes. Supporters reach the
// local port at http://127.0.0.1:<port()><prefix()>/...
class TunnelPath {
public:
    TunnelPath(const std::string& relay_program, const std::string& driver_program, unsigned short local_port,
               bool nodelay) {
        // The relay writes a line per message it reads on standard error: away with it.
        relay_ = std::make_unique<Process>(Process::Spec{
            "/bin/sh",
            {"-c", "exec \"$0\" --listen 127.0.0.1:0 $1 2>/dev/null", relay_program, nodelay ? "--tcp-nodelay" : ""},
            {}});
        const std::string tunnel_url = first_line(*relay_, "ws://", true);
        std::vector<std::string> args = {
            "tunnel", "--relay", tunnel_url, "--local-port", std::to_string(local_port), "--auto-accept"};
        if (nodelay) args.push_back("--tcp-nodelay");
        driver_ = std::make_unique<Process>(
            Process::Spec{driver_program, args, {{"PYLK_PASSWORD", password}, {"NIMBRA_LOG", "warn"}}});
        const std::string url = first_line(*driver_, "Supporter-URL: ", false);  // http://127.0.0.1:P/s/CODE/
        const auto host = url.find("127.0.0.1:");
        const auto path = url.find('/', host);
        if (host == std::string::npos || path == std::string::npos) fail("unexpected viewer URL: " + url);
        port_ = static_cast<unsigned short>(std::stoul(url.substr(host + 10, path - host - 10)));
        prefix_ = url.substr(path);
        if (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
    }
    unsigned short port() const { return port_; }
    const std::string& prefix() const { return prefix_; }
    pid_t relay_pid() const { return relay_->pid(); }
    pid_t tunnel_pid() const { return driver_->pid(); }

private:
    [[noreturn]] void fail(const std::string& why) {
        std::fprintf(stderr, "tunnel_bench: %s\nrelay: %s\ndriver: %s\n", why.c_str(),
                     relay_ ? relay_->stderr_text().c_str() : "", driver_ ? driver_->stderr_text().c_str() : "");
        std::exit(1);
    }
    // The rest of the first line of standard output that holds `needle`, from the needle
    // on or after it.
    std::string first_line(Process& p, const std::string& needle, bool with_needle) {
        const auto until = Clock::now() + 30s;
        while (Clock::now() < until) {
            const std::string out = p.stdout_text();
            if (const auto at = out.find(needle); at != std::string::npos) {
                const auto end = out.find('\n', at);
                if (end != std::string::npos) {
                    const auto from = with_needle ? at : at + needle.size();
                    return out.substr(from, end - from);
                }
            }
            if (p.wait_exit(20ms)) break;
        }
        fail("no line with \"" + needle + "\" on standard output: " + p.stdout_text() + p.stderr_text());
    }

    std::unique_ptr<Process> relay_, driver_;
    unsigned short port_ = 0;
    std::string prefix_;
};

// A reachable server: directly, or through a tunnel path.
struct Route {
    const char* name;
    unsigned short port;
    std::string prefix;  // in front of every target
};

// ---------------------------------------------------------------------------------------
// Blocking clients of the synthetic server, Nagle off as browsers have it.
class WsPeer {
public:
    WsPeer(const Route& route, const std::string& target) : ws_(io_) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), route.port));
        ws_.next_layer().set_option(tcp::no_delay(true));
        ws_.auto_fragment(false);
        ws_.read_message_max(0);
        ws_.binary(true);
        ws_.handshake("127.0.0.1:" + std::to_string(route.port), route.prefix + target);
    }
    ~WsPeer() { shutdown(); }
    // Ends the connection at once; a read waiting on another thread fails.
    void shutdown() {
        boost::system::error_code ec;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    }
    // Leaves as a browser that is killed does: a reset, no close.
    void reset() {
        boost::system::error_code ec;
        ws_.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
        ws_.next_layer().close(ec);
    }
    // The next message into `into` (cleared first); false when the connection ended.
    bool read(beast::flat_buffer& into) {
        into.clear();
        boost::system::error_code ec;
        ws_.read(into, ec);
        return !ec;
    }
    bool write(const std::string& bytes) {
        boost::system::error_code ec;
        ws_.write(asio::buffer(bytes), ec);
        return !ec;
    }
    std::optional<unsigned> close_code() const {
        if (ws_.reason().code == websocket::close_code::none) return std::nullopt;
        return static_cast<unsigned>(ws_.reason().code);
    }

private:
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
};

// MB/s (10^6 bytes) of pushed messages read as fast as they come, after a short warm-up.
// `reset`: the viewer then leaves with a reset rather than a shutdown.
double push_rate(const Route& route, std::size_t size, std::chrono::milliseconds phase, bool reset = false) {
    WsPeer peer(route, "/push?size=" + std::to_string(size) + "&count=0");
    struct Leave {
        WsPeer& peer;
        bool reset;
        ~Leave() {
            if (reset) peer.reset();
        }
    } leave{peer, reset};
    beast::flat_buffer buffer;
    const auto warm = Clock::now() + phase / 5;
    while (Clock::now() < warm)
        if (!peer.read(buffer)) return 0;
    std::uint64_t bytes = 0;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < phase) {
        if (!peer.read(buffer)) break;
        bytes += buffer.size();
    }
    return double(bytes) / seconds_since(t0) / 1e6;
}

// MB/s of one HTTP download of `total` bytes; 0 when it did not arrive whole.
double download_rate(const Route& route, std::uint64_t total) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), route.port));
    socket.set_option(tcp::no_delay(true));
    const auto t0 = Clock::now();
    http::request<http::empty_body> request(http::verb::get, route.prefix + "/download?bytes=" + std::to_string(total),
                                            11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(route.port));
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec || parser.get().result() != http::status::ok) return 0;
    std::vector<char> chunk(1024 * 1024);
    std::uint64_t got = 0;
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        http::read(socket, buffer, parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) break;
        got += chunk.size() - parser.get().body().size;
    }
    const double seconds = seconds_since(t0);
    return got == total ? double(total) / seconds / 1e6 : 0;
}

// A bulk stream of 64 KiB messages read as fast as they come, on its own thread.
class Bulk {
public:
    explicit Bulk(const Route& route) : peer_(route, "/push?size=65536&count=0") {
        thread_ = std::thread([this] {
            beast::flat_buffer buffer;
            while (!stop_ && peer_.read(buffer)) bytes_ += buffer.size();
        });
        std::this_thread::sleep_for(300ms);  // under way, its queues filled
    }
    ~Bulk() {
        stop_ = true;
        peer_.shutdown();
        thread_.join();
    }
    std::uint64_t bytes() const { return bytes_; }

private:
    WsPeer peer_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> bytes_{0};
    std::thread thread_;
};

// Round trips of 100-byte messages in ms, at most `count` of them or for `limit`.
std::vector<double> echo_times(const Route& route, int count, std::chrono::milliseconds limit) {
    WsPeer peer(route, "/echo");
    std::string message(100, 'e');
    beast::flat_buffer buffer;
    std::vector<double> ms;
    const auto until = Clock::now() + limit;
    constexpr int warm_up = 5;  // the first few warm the path up
    for (int i = 0; i < count + warm_up && Clock::now() < until; ++i) {
        message[0] = char(i);
        const auto t0 = Clock::now();
        if (!peer.write(message) || !peer.read(buffer)) break;
        const double took = seconds_since(t0) * 1000;
        if (buffer.size() != message.size()) break;
        if (i >= warm_up) ms.push_back(took);
    }
    return ms;
}

// ---------------------------------------------------------------------------------------
// pylk's viewer: switches video on, acknowledges every whole frame, and may note when each
// video message (frame and stripe) arrived.
class VideoViewer {
public:
    VideoViewer(unsigned short port, const std::string& target, const test_support::Headers& headers)
        : ws_(port, target, headers) {
        ws_.send_text("v,1");
        thread_ = std::thread([this] { run(); });
    }
    ~VideoViewer() {
        stop_ = true;
        thread_.join();
    }
    std::uint64_t frames() const { return frames_; }
    // Arrivals are noted from here on (the first frames, and a restart of the frame
    // numbers when a viewer joins, lie behind).
    void start_recording() {
        std::lock_guard lock(mutex_);
        arrivals_.clear();
        record_ = true;
    }
    std::map<std::uint64_t, Clock::time_point> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

private:
    void run() {
        bench::FrameAcks acks(true);
        while (!stop_) {
            auto m = ws_.read(2s);  // pings come every 500 ms: a longer silence ends the connection
            const auto now = Clock::now();
            if (!m) return;
            const auto taken = acks.take(ws_, *m);
            if (taken.video) {
                std::lock_guard lock(mutex_);
                if (record_) arrivals_.emplace((std::uint64_t(taken.video->frame) << 8) | taken.video->stripe, now);
            }
            if (taken.frame_done) frames_ += 1;
        }
    }

    test_support::WsClient ws_;
    bool record_ = false;  // under the mutex
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> frames_{0};
    std::mutex mutex_;
    std::map<std::uint64_t, Clock::time_point> arrivals_;
    std::thread thread_;
};

double frame_rate(VideoViewer& viewer, std::chrono::milliseconds phase) {
    const std::uint64_t f0 = viewer.frames();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(phase);
    return double(viewer.frames() - f0) / seconds_since(t0);
}

void paint_desktop(const std::string& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    Window root = DefaultRootWindow(dpy);
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    XSetForeground(dpy, gc, 0x3a6ea5);
    XFillRectangle(dpy, root, gc, 0, 0, bench::screen_width, bench::screen_height);
    XSync(dpy, False);
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
}

struct Settings {
    bool quick = false;
    std::chrono::milliseconds video_phase{10s}, push_phase{3s}, echo_limit{8s}, slow_phase{20s};
    std::uint64_t download_bytes = 1ull << 30;
    int download_runs = 8;
    int left_pushes = 4;
    int echoes = 1000;
};

void video(const Settings& s) {
    test_support::Xvfb x(bench::screen_width, bench::screen_height);
    paint_desktop(x.display());
    Process pylk({"/usr/bin/taskset",
                  {"-c", pylk_cores, PYLK_BINARY, "--port=0", "--audio-enabled=false"},
                  {{"DISPLAY", x.display()}, {"PYLK_PASSWORD", password}, {"PYLK_LOG_STYLE", "never"}}});
    const auto port = test_support::listening_port(pylk, 20s);
    if (port == 0) {
        std::fprintf(stderr, "pylk did not start:\n%s\n", pylk.stderr_text().c_str());
        std::exit(1);
    }
    TunnelPath path(NIMBRA_RELAY, NIMBRA_DRIVER, port, false);
    const test_support::Headers bearer = {{"Authorization", "Bearer " + password}};
    bench::Motion motion(x.display());
    std::this_thread::sleep_for(1s);
    double direct = 0, tunneled = 0;
    {
        VideoViewer viewer(port, "/ws", bearer);
        std::this_thread::sleep_for(2s);  // the first keyframe is behind us
        direct = frame_rate(viewer, s.video_phase);
    }
    {
        VideoViewer viewer(path.port(), path.prefix() + "/ws", {});
        std::this_thread::sleep_for(2s);
        tunneled = frame_rate(viewer, s.video_phase);
    }
    std::vector<double> added;
    double both_direct = 0, both_tunneled = 0;
    {
        VideoViewer a(port, "/ws", bearer);
        VideoViewer b(path.port(), path.prefix() + "/ws", {});
        std::this_thread::sleep_for(2s);
        a.start_recording();
        b.start_recording();
        const std::uint64_t fa = a.frames(), fb = b.frames();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(s.video_phase);
        both_direct = double(a.frames() - fa) / seconds_since(t0);
        both_tunneled = double(b.frames() - fb) / seconds_since(t0);
        const auto da = a.arrivals(), db = b.arrivals();
        for (const auto& [key, at] : db)
            if (auto it = da.find(key); it != da.end())
                added.push_back(std::chrono::duration<double, std::milli>(at - it->second).count());
    }
    const double ratio = tunneled / std::max(1e-9, direct);
    std::printf("video          pylk 1920x1080 full-screen motion, pylk pinned to cores %s, %.0f s per phase\n",
                pylk_cores, std::chrono::duration<double>(s.video_phase).count());
    std::printf("  frame rate   direct %.1f fps, through relay+tunnel %.1f fps: ratio %.3f (target >= 0.95, %s)\n",
                direct, tunneled, ratio, verdict(ratio >= 0.95));
    const double p50 = percentile(added, 0.5);
    std::printf(
        "  both at once direct %.1f fps, tunnel %.1f fps; added per video message p50 %.2f ms (target <= 1, "
        "%s), p99 %.2f ms, over %zu messages\n",
        both_direct, both_tunneled, p50, verdict(p50 <= 1.0 && !added.empty()), percentile(added, 0.99), added.size());
}

// The share of one core that the relay and the tunnel used while `run` ran, as text.
template <class F>
std::string with_cpu(const TunnelPath& path, F&& run, double& figure) {
    const double r0 = bench::cpu_seconds(path.relay_pid()), t0 = bench::cpu_seconds(path.tunnel_pid());
    const auto w0 = Clock::now();
    figure = run();
    const double wall = std::max(1e-9, seconds_since(w0));
    char text[96];
    std::snprintf(text, sizeof text, "CPU relay %.0f%%, tunnel %.0f%%",
                  (bench::cpu_seconds(path.relay_pid()) - r0) / wall * 100,
                  (bench::cpu_seconds(path.tunnel_pid()) - t0) / wall * 100);
    return text;
}

void throughput(const Settings& s, const LocalServer& server) {
    TunnelPath path(NIMBRA_RELAY, NIMBRA_DRIVER, server.port(), false);
    TunnelPath nodelay(NIMBRA_RELAY, NIMBRA_DRIVER, server.port(), true);
    const Route direct{"direct", server.port(), ""}, tunnel{"tunnel", path.port(), path.prefix()};
    const Route tunnel_nodelay{"tunnel (TCP_NODELAY)", nodelay.port(), nodelay.prefix()};
    std::printf(
        "throughput     WebSocket messages pushed as fast as they are read, %.1f s each; MB/s = 10^6 bytes/s; "
        "CPU in %% of one core\n",
        std::chrono::duration<double>(s.push_phase).count());
    for (const std::size_t size : {std::size_t(1024), std::size_t(64 * 1024), std::size_t(512 * 1024)}) {
        const double d = push_rate(direct, size, s.push_phase);
        double t = 0, n = 0;
        const std::string cpu = with_cpu(
            path, [&] { return push_rate(tunnel, size, s.push_phase); }, t);
        const std::string cpu_n = with_cpu(
            nodelay, [&] { return push_rate(tunnel_nodelay, size, s.push_phase); }, n);
        const double ratio = t / std::max(1e-9, d);
        char target[64] = "printed";
        if (size != 1024) std::snprintf(target, sizeof target, "target >= 0.5, %s", verdict(ratio >= 0.5));
        std::printf("  %4zu KiB     direct %8.1f MB/s, relay+tunnel %8.1f MB/s: ratio %.3f (%s); %s\n", size / 1024, d,
                    t, ratio, target, cpu.c_str());
        std::printf("               with TCP_NODELAY on the relay connection %8.1f MB/s: ratio %.3f; %s\n", n,
                    n / std::max(1e-9, d), cpu_n.c_str());
    }
    const double d = download_rate(direct, s.download_bytes);
    double t = 0;
    const std::string cpu = with_cpu(
        path, [&] { return download_rate(tunnel, s.download_bytes); }, t);
    std::printf("  HTTP %llu MiB download: direct %8.1f MB/s, relay+tunnel %8.1f MB/s: ratio %.3f%s; %s\n",
                static_cast<unsigned long long>(s.download_bytes >> 20), d, t, t / std::max(1e-9, d),
                t == 0 ? " (INCOMPLETE through the tunnel)" : "", cpu.c_str());
    double n = 0;
    const std::string cpu_n = with_cpu(
        nodelay, [&] { return download_rate(tunnel_nodelay, s.download_bytes); }, n);
    std::printf("               with TCP_NODELAY on the relay connection %8.1f MB/s: ratio %.3f; %s\n", n,
                n / std::max(1e-9, d), cpu_n.c_str());
}

// A download through the tunnel may collapse in one run where most do not: several runs,
// each through a fresh relay and tunnel, each figure, and their spread (target: the slowest
// within 2x of the median). Before each download, as in the throughput phase, supporters
// push WebSocket streams and leave in the middle of them, half of them killed (a reset):
// a stream whose end the PC never heard of runs on, and shows as CPU while nothing is
// carried (target: both idle) and in the download's figure. The direct download of the
// same run is the yardstick of the machine's load.
void downloads(const Settings& s, const LocalServer& server) {
    const Route direct{"direct", server.port(), ""};
    std::printf(
        "downloads      %d runs, each through a fresh relay+tunnel: %d pushed WebSockets left by their viewers, "
        "then one HTTP download of %llu MiB\n",
        s.download_runs, 3 * s.left_pushes, static_cast<unsigned long long>(s.download_bytes >> 20));
    std::printf("  direct       %8.1f MB/s\n", download_rate(direct, s.download_bytes));
    std::vector<double> rates;
    bool idle = true;
    for (int i = 0; i < s.download_runs; ++i) {
        TunnelPath path(NIMBRA_RELAY, NIMBRA_DRIVER, server.port(), false);
        const Route tunnel{"tunnel", path.port(), path.prefix()};
        for (int round = 0; round < s.left_pushes; ++round)
            for (const std::size_t size : {std::size_t(1024), std::size_t(64 * 1024), std::size_t(512 * 1024)})
                (void)push_rate(tunnel, size, s.push_phase / 6, round % 2 == 1);
        std::this_thread::sleep_for(500ms);  // what the queues held is drained
        const double r0 = bench::cpu_seconds(path.relay_pid()), t0 = bench::cpu_seconds(path.tunnel_pid());
        const auto w0 = Clock::now();
        std::this_thread::sleep_for(1s);
        const double wall = seconds_since(w0);
        const double relay_idle = (bench::cpu_seconds(path.relay_pid()) - r0) / wall * 100;
        const double tunnel_idle = (bench::cpu_seconds(path.tunnel_pid()) - t0) / wall * 100;
        idle = idle && relay_idle <= 5 && tunnel_idle <= 5;
        double rate = 0;
        const std::string cpu = with_cpu(
            path, [&] { return download_rate(tunnel, s.download_bytes); }, rate);
        std::printf("  run %2d       idle CPU relay %3.0f%%, tunnel %3.0f%%; download %8.1f MB/s%s; %s\n", i + 1,
                    relay_idle, tunnel_idle, rate, rate == 0 ? " (INCOMPLETE)" : "", cpu.c_str());
        std::fflush(stdout);
        rates.push_back(rate);
    }
    const double slowest = *std::min_element(rates.begin(), rates.end());
    const double median = percentile(rates, 0.5);
    const double spread = median / std::max(1e-9, slowest);
    std::printf("  idle         every run's relay and tunnel at <= 5%% of a core with nothing to carry: %s\n",
                verdict(idle));
    std::printf("  spread       slowest %.1f, median %.1f, fastest %.1f MB/s: median/slowest %.2f (target <= 2, %s)\n",
                slowest, median, *std::max_element(rates.begin(), rates.end()), spread,
                verdict(slowest > 0 && spread <= 2.0));
}

void echo(const Settings& s, const LocalServer& server) {
    TunnelPath nagle(NIMBRA_RELAY, NIMBRA_DRIVER, server.port(), false);
    TunnelPath nodelay(NIMBRA_RELAY, NIMBRA_DRIVER, server.port(), true);
    const Route direct{"direct", server.port(), ""};
    const Route with_nagle{"tunnel (Nagle)", nagle.port(), nagle.prefix()};
    const Route with_nodelay{"tunnel (TCP_NODELAY)", nodelay.port(), nodelay.prefix()};
    std::printf("echo           100-byte WebSocket round trips, up to %d per case\n", s.echoes);
    const auto idle_direct = echo_times(direct, s.echoes, s.echo_limit);
    const auto idle_tunnel = echo_times(with_nagle, s.echoes, s.echo_limit);
    const double added50 = percentile(idle_tunnel, 0.5) - percentile(idle_direct, 0.5);
    std::printf(
        "  idle         direct p50 %.3f p99 %.3f ms; relay+tunnel p50 %.3f p99 %.3f ms; added p50 %.3f ms "
        "(target <= 1, %s), p99 %.3f ms\n",
        percentile(idle_direct, 0.5), percentile(idle_direct, 0.99), percentile(idle_tunnel, 0.5),
        percentile(idle_tunnel, 0.99), added50, verdict(added50 <= 1.0 && !idle_tunnel.empty()),
        percentile(idle_tunnel, 0.99) - percentile(idle_direct, 0.99));
    auto beside_bulk = [&](const Route& route) {
        Bulk bulk(route);
        const auto t0 = Clock::now();
        const std::uint64_t b0 = bulk.bytes();
        auto times = echo_times(route, s.echoes, s.echo_limit);
        const double rate = double(bulk.bytes() - b0) / seconds_since(t0) / 1e6;
        return std::make_pair(std::move(times), rate);
    };
    const auto [bulk_direct, rate_direct] = beside_bulk(direct);
    std::printf("  beside bulk  direct: p50 %.3f p99 %.3f ms over %zu (bulk %.0f MB/s)\n", percentile(bulk_direct, 0.5),
                percentile(bulk_direct, 0.99), bulk_direct.size(), rate_direct);
    for (const Route* route : {&with_nagle, &with_nodelay}) {
        const auto [times, rate] = beside_bulk(*route);
        std::printf(
            "               %s: p50 %.3f p99 %.3f ms over %zu (bulk %.0f MB/s); added p50 %.3f p99 %.3f ms "
            "(printed)\n",
            route->name, percentile(times, 0.5), percentile(times, 0.99), times.size(), rate,
            percentile(times, 0.5) - percentile(bulk_direct, 0.5),
            percentile(times, 0.99) - percentile(bulk_direct, 0.99));
    }
}

void slow_viewer(const Settings& s, const LocalServer& server) {
    TunnelPath path(NIMBRA_RELAY, NIMBRA_DRIVER, server.port(), false);
    const Route tunnel{"tunnel", path.port(), path.prefix()};
    constexpr std::size_t size = 512 * 1024;
    // More than every queue on the way holds, so that the end shows whether any was lost.
    constexpr std::uint64_t count = 1200;
    constexpr double bound_mib = (512 + 256) * 0.5;  // frames + messages, each 512 KiB
    std::this_thread::sleep_for(300ms);
    PeakMemory memory({path.tunnel_pid(), path.relay_pid()});
    WsPeer peer(tunnel, "/push?size=" + std::to_string(size) + "&count=" + std::to_string(count));
    beast::flat_buffer buffer;
    std::uint64_t next = 0, wrong = 0;
    auto check = [&] {
        const auto* p = static_cast<const unsigned char*>(buffer.data().data());
        std::uint64_t n = 0;
        for (int i = 0; i < 8; ++i) n = (n << 8) | p[i];
        if (buffer.size() != size || n != next || p[size - 1] != static_cast<unsigned char>(n)) ++wrong;
        next = n + 1;
    };
    // 1 MB/s: one message every 0.524 s.
    const auto t0 = Clock::now();
    const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(size) / 1e6));
    std::uint64_t slow = 0;
    for (auto at = t0; Clock::now() - t0 < s.slow_phase; at += gap) {
        std::this_thread::sleep_until(at);
        if (!peer.read(buffer)) break;
        check();
        ++slow;
    }
    const double slow_seconds = seconds_since(t0);
    const double tunnel_growth = memory.growth_mib(0), relay_growth = memory.growth_mib(1);
    const auto t1 = Clock::now();
    std::uint64_t fast = 0;
    while (peer.read(buffer)) {
        check();
        ++fast;
    }
    const double fast_seconds = seconds_since(t1);
    const bool whole = next == count && wrong == 0 && peer.close_code() == 1000u;
    std::printf("slow viewer    512 KiB messages through relay+tunnel, read at 1 MB/s for %.1f s (%llu messages)\n",
                slow_seconds, static_cast<unsigned long long>(slow));
    std::printf("  peak growth  tunnel %.1f MiB, relay %.1f MiB; bound %.0f MiB + 32 (target: each <= %.0f MiB, %s)\n",
                tunnel_growth, relay_growth, bound_mib, bound_mib + 32,
                verdict(tunnel_growth <= bound_mib + 32 && relay_growth <= bound_mib + 32));
    std::printf(
        "  sped up      %llu more in %.1f s; %llu of %llu in order and whole, %llu wrong, close code %s "
        "(target: all, %s)\n",
        static_cast<unsigned long long>(fast), fast_seconds, static_cast<unsigned long long>(next),
        static_cast<unsigned long long>(count), static_cast<unsigned long long>(wrong),
        peer.close_code() ? std::to_string(*peer.close_code()).c_str() : "none", verdict(whole));
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    const std::set<std::string> phase_names = {"throughput", "downloads", "echo", "slow", "video"};
    std::set<std::string> phases;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            s.quick = true;
            s.video_phase = 2s;
            s.push_phase = 500ms;
            s.echo_limit = 2s;
            s.slow_phase = 3s;
            s.download_bytes = 64ull << 20;
            s.download_runs = 3;
            s.echoes = 100;
        } else if (arg.starts_with("--phase=") && phase_names.contains(arg.substr(8))) {
            phases.insert(arg.substr(8));
        } else {
            std::fprintf(stderr, "usage: tunnel_bench [--quick] [--phase=throughput|downloads|echo|slow|video]...\n");
            return 2;
        }
    }
    const auto run = [&](const std::string& name) { return phases.empty() || phases.contains(name); };
    std::printf(
        "tunnel bench: supporters through nimbra-relay and nimbra-driver tunnel against the same local server "
        "reached directly%s\n",
        s.quick ? " (--quick: a smoke run, figures not meaningful)" : "");
    LocalServer server;
    if (run("throughput")) throughput(s, server);
    if (run("downloads")) downloads(s, server);
    if (run("echo")) echo(s, server);
    if (run("slow")) slow_viewer(s, server);
    if (run("video")) video(s);
    return 0;
}
