// The real pylk under load on a 1920x1080 Xvfb in full-screen motion (pylk pinned to
// cores 0 and 1, the clients of this program kept off them when the machine has more):
//
// 1. 1, 8 and 32 viewers on loopback, each acknowledging every whole frame and answering
//    pings as the page does (decoding nothing): pylk's CPU per frame sent and the frames
//    per second, each next to the figure for one viewer. A frame is encoded once for all
//    viewers, so 32 should cost little more than one (target <= 1.3x).
// 2. A fresh pylk with one such viewer alone, then the same viewer while 1,000 idle TCP
//    connections, 200 slow-loris clients (a request head a byte every 3 s) and one HTTP/2
//    client that opens /wait streams and resets them are connected: the viewer's frame
//    rate next to its rate alone (target >= 0.95x) and pylk's resident memory growth
//    (target <= 64 MiB). pylk serves at most 512 connections per listener; the rest wait
//    in the kernel's accept queue, and the figures say how many were taken. The crowded
//    window lasts at least 40 s, past the 30 s a request head may take: pylk then closes
//    the idle and slow connections it holds (they come back at the end of the queue) and
//    takes the next ones.
//
//   build/release/bench/pylk_load_bench [seconds per measuring window, default 10]
// About 2 minutes in all with the default.
#include "support/build_file.h"
#include "support/h2_frames.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/ws_client.h"
#include "support/xvfb.h"
// Last: Xlib's macros (None, Status, ...) clash with the names of other headers.
#include "frame_acks.h"
#include "screen_motion.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::Process;

namespace {

constexpr const char* pylk_cores = "0,1";
const std::string password = "bench";
constexpr int idle_clients = 1000, loris_clients = 200;
constexpr auto loris_interval = 3s;
constexpr std::string_view long_wait = "/wait?timeout=600000&idle=600000";
// pylk closes a connection whose request head has not come 30 s after it took it; a
// crowded window this long sees that happen and the queue move up.
constexpr std::chrono::seconds crowded_at_least{40};

// --- the process under measurement ---------------------------------------------------

std::uint64_t rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

// Open sockets of a process: its listener, its X connections and the clients it took.
int socket_count(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
        if (!link_ec && target.string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

struct Pylk {
    std::unique_ptr<Process> process;
    unsigned short port = 0;
};

Pylk start_pylk(const test_support::Xvfb& x) {
    Pylk p;
    p.process = std::make_unique<Process>(
        Process::Spec{"/usr/bin/taskset",
                      {"-c", pylk_cores, PYLK_BINARY, "--port=0", "--audio-enabled=false"},
                      {{"DISPLAY", x.display()}, {"PYLK_PASSWORD", password}, {"PYLK_LOG_STYLE", "never"}}});
    p.port = test_support::listening_port(*p.process, 30s);
    if (p.port == 0) {
        std::fprintf(stderr, "pylk did not start:\n%s\n", p.process->stderr_text().c_str());
        std::exit(1);
    }
    return p;
}

// Frames pylk has encoded so far (each goes to every viewer that wants video).
std::uint64_t frames_encoded(unsigned short port) {
    const auto reply = test_support::http_request(port, "GET", "/stats", {{"Authorization", "Bearer " + password}});
    std::smatch m;
    static const std::regex encoded("\"encoded\":([0-9]+)");
    if (reply.status != 200 || !std::regex_search(reply.body, m, encoded)) {
        std::fprintf(stderr, "/stats answered %u: %s\n", reply.status, reply.body.c_str());
        std::exit(1);
    }
    return std::stoull(m[1]);
}

// --- clients ------------------------------------------------------------------------

// What the page does with the stream, short of decoding: switches video on, acknowledges
// each whole frame and answers pings.
class Viewer {
public:
    explicit Viewer(unsigned short port) : ws_(port, "/ws", {{"Authorization", "Bearer " + password}}) {
        ws_.send_text("v,1");
        thread_ = std::thread([this] { run(); });
    }
    ~Viewer() {
        stop_ = true;
        thread_.join();
    }
    std::uint64_t frames() const { return frames_; }
    bool alive() const { return alive_; }

private:
    void run() {
        bench::FrameAcks acks(true);
        while (!stop_) {
            // Pings come every 500 ms, so a long silence means the connection is gone.
            auto m = ws_.read(10s);
            if (!m) {
                alive_ = false;
                return;
            }
            if (acks.take(ws_, *m).frame_done) frames_ += 1;
        }
    }

    test_support::WsClient ws_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> alive_{true};
    std::atomic<std::uint64_t> frames_{0};
    std::thread thread_;
};

int connect_loopback(unsigned short port, bool nonblocking) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Idle connections and slow-loris clients, all in one thread. A connection that pylk
// closes is opened again at once, as an attacker would.
class Crowd {
public:
    Crowd(unsigned short port, int idle, int loris) : port_(port) {
        // The slow-loris clients first: they are the ones pylk takes before its cap.
        for (int i = 0; i < loris + idle; ++i) {
            Peer p;
            p.loris = i < loris;
            p.next_send = Clock::now() + loris_interval * i / std::max(1, loris);
            p.fd = connect_loopback(port_, true);
            if (p.fd < 0) failed_ += 1;
            peers_.push_back(p);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Crowd() {
        stop_ = true;
        thread_.join();
        for (auto& p : peers_)
            if (p.fd >= 0) ::close(p.fd);
    }
    int closed_idle() const { return closed_idle_; }
    int closed_loris() const { return closed_loris_; }
    int failed() const { return failed_; }
    std::uint64_t loris_bytes() const { return loris_bytes_; }

private:
    struct Peer {
        int fd = -1;
        bool loris = false;
        std::size_t sent = 0;
        Clock::time_point next_send;
    };

    // A request head that never ends.
    static char head_byte(std::size_t i) {
        static constexpr std::string_view start = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        static constexpr std::string_view more = "X-Slow: a\r\n";
        return i < start.size() ? start[i] : more[(i - start.size()) % more.size()];
    }

    void reopen(Peer& p) {
        if (p.fd >= 0) ::close(p.fd);
        (p.loris ? closed_loris_ : closed_idle_) += 1;
        p.fd = connect_loopback(port_, true);
        p.sent = 0;
    }

    void run() {
        std::vector<pollfd> fds;
        std::vector<Peer*> owners;
        while (!stop_) {
            fds.clear();
            owners.clear();
            for (auto& p : peers_) {
                if (p.fd < 0) {
                    p.fd = connect_loopback(port_, true);
                    if (p.fd < 0) continue;
                }
                fds.push_back({p.fd, POLLIN, 0});
                owners.push_back(&p);
            }
            ::poll(fds.data(), fds.size(), 50);
            const auto now = Clock::now();
            for (std::size_t i = 0; i < fds.size(); ++i) {
                Peer& p = *owners[i];
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    char buffer[4096];
                    const auto n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                        reopen(p);
                        continue;
                    }
                }
                if (p.loris && now >= p.next_send) {
                    const char c = head_byte(p.sent);
                    const auto n = ::send(p.fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n == 1) {
                        p.sent += 1;
                        loris_bytes_ += 1;
                        p.next_send += loris_interval;
                    } else if (errno != EAGAIN && errno != ENOTCONN && errno != EINTR) {
                        reopen(p);
                    }
                }
            }
        }
    }

    unsigned short port_;
    std::vector<Peer> peers_;
    std::atomic<bool> stop_{false};
    std::atomic<int> closed_idle_{0}, closed_loris_{0}, failed_{0};
    std::atomic<std::uint64_t> loris_bytes_{0};
    std::thread thread_;
};

// An HTTP/2 client (prior knowledge) that opens long /wait streams and resets them at
// once, in batches: handlers that outlived their streams would pile up in pylk.
class StreamResetter {
public:
    explicit StreamResetter(unsigned short port) : port_(port) {
        connect();
        served_ = check_served();
        thread_ = std::thread([this] { run(); });
    }
    ~StreamResetter() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint64_t streams() const { return streams_; }
    int reconnects() const { return reconnects_; }
    // Whether a short /wait on its first connection was answered 200: the long ones it
    // resets are then accepted and start their handlers.
    bool served() const { return served_; }

private:
    static std::string wait_request(std::uint32_t stream, std::string_view path = long_wait) {
        const std::string bearer = "Bearer " + password;
        return test_support::h2::get_frame(stream, path, {{"authorization", bearer}});
    }

    bool send_all(std::string_view data) {
        while (!data.empty()) {
            const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void connect() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = connect_loopback(port_, false);
        next_stream_ = 1;
        if (fd_ >= 0) send_all(std::string(test_support::h2::preface) + test_support::h2::settings_frame());
    }

    // Sends a /wait that returns at once on stream 1 and reads frames until its HEADERS
    // come: ":status" 200 is entry 8 of HPACK's static table, one byte 0x88.
    bool check_served() {
        if (fd_ < 0 || !send_all(wait_request(1, "/wait?timeout=0"))) return false;
        next_stream_ = 3;
        std::string in;
        for (const auto end = Clock::now() + 20s; Clock::now() < end;) {
            while (in.size() >= 9) {
                const std::size_t size =
                    (std::size_t(std::uint8_t(in[0])) << 16) | (std::uint8_t(in[1]) << 8) | std::uint8_t(in[2]);
                if (in.size() < 9 + size) break;
                const std::uint32_t stream = (std::uint32_t(std::uint8_t(in[5]) & 0x7f) << 24) |
                                             (std::uint8_t(in[6]) << 16) | (std::uint8_t(in[7]) << 8) |
                                             std::uint8_t(in[8]);
                if (in[3] == 0x1 && stream == 1) return size > 0 && std::uint8_t(in[9]) == 0x88;
                in.erase(0, 9 + size);
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[16384];
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            in.append(buffer, static_cast<std::size_t>(n));
        }
        return false;
    }

    void run() {
        while (!stop_) {
            std::string batch;
            for (int i = 0; i < 10; ++i) batch += wait_request(next_stream_ + 2 * i);
            for (int i = 0; i < 10; ++i) batch += test_support::h2::reset_frame(next_stream_ + 2 * i);
            next_stream_ += 20;
            bool ok = fd_ >= 0 && send_all(batch);
            if (ok) streams_ += 10;
            // Reads (and drops) what pylk sends for 250 ms: settings, window updates.
            for (const auto end = Clock::now() + 250ms; ok && Clock::now() < end;) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                char buffer[16384];
                const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
                ok = n > 0;
            }
            if (!ok && !stop_) {
                reconnects_ += 1;
                connect();
            }
        }
    }

    unsigned short port_;
    int fd_ = -1;
    std::uint32_t next_stream_ = 1;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> streams_{0};
    std::atomic<int> reconnects_{0};
    bool served_ = false;
    std::thread thread_;
};

// --- measuring ----------------------------------------------------------------------

struct Figures {
    double seconds = 0;
    double cpu = 0;                 // pylk's CPU seconds
    double encoded = 0;             // frames pylk encoded and sent
    std::vector<double> acked;      // frames each viewer acknowledged
    std::uint64_t rss_max_kib = 0;  // sampled every 250 ms
    std::uint64_t rss_end_kib = 0;
    double slowest_second = 0;  // the first viewer's fewest frames in a whole second
};

Figures measure(const Pylk& pylk, const std::vector<std::unique_ptr<Viewer>>& viewers, std::chrono::seconds span,
                bool count_encoded = true) {
    const pid_t pid = pylk.process->pid();
    Figures w;
    std::vector<std::uint64_t> acked0;
    for (const auto& v : viewers) acked0.push_back(v->frames());
    const std::uint64_t encoded0 = count_encoded ? frames_encoded(pylk.port) : 0;
    const double cpu0 = bench::cpu_seconds(pid);
    const auto t0 = Clock::now();
    auto second_start = t0;
    std::uint64_t second_frames = acked0[0];
    w.slowest_second = 1e9;
    for (const auto end = t0 + span; Clock::now() < end;) {
        w.rss_max_kib = std::max(w.rss_max_kib, rss_kib(pid));
        std::this_thread::sleep_for(250ms);
        if (const auto now = Clock::now(); now - second_start >= 1s) {
            const std::uint64_t frames = viewers[0]->frames();
            w.slowest_second =
                std::min(w.slowest_second,
                         double(frames - second_frames) / std::chrono::duration<double>(now - second_start).count());
            second_start = now;
            second_frames = frames;
        }
    }
    w.cpu = bench::cpu_seconds(pid) - cpu0;
    w.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (std::size_t i = 0; i < viewers.size(); ++i) w.acked.push_back(double(viewers[i]->frames() - acked0[i]));
    if (count_encoded) w.encoded = double(frames_encoded(pylk.port) - encoded0);
    w.rss_end_kib = rss_kib(pid);
    w.rss_max_kib = std::max(w.rss_max_kib, w.rss_end_kib);
    return w;
}

int dead(const std::vector<std::unique_ptr<Viewer>>& viewers) {
    return int(std::count_if(viewers.begin(), viewers.end(), [](const auto& v) { return !v->alive(); }));
}

void raise_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = 4096;  // the crowd, the viewers and room for pylk, which inherits it
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < wanted)
        std::fprintf(stderr, "warning: open files limited to %llu\n", static_cast<unsigned long long>(limit.rlim_cur));
}

// Keeps this program and what it starts (Xvfb, the motion client) off pylk's cores, so
// that the clients' own work is not counted against it. On a machine with 2 cores or
// fewer everything shares them.
std::string keep_off_pylk_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    for (long c = 2; c < cores; ++c) CPU_SET(c, &set);
    if (cores <= 2 || ::sched_setaffinity(0, sizeof set, &set) != 0) return "shared with pylk";
    return "cores 2-" + std::to_string(cores - 1);
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds span(argc > 1 ? std::max(2, std::atoi(argv[1])) : 10);
    raise_file_limit();
    const std::string client_cores = keep_off_pylk_cores();
    test_support::Xvfb x(bench::screen_width, bench::screen_height);
    bench::Motion motion(x.display());
    std::printf("load bench: %dx%d Xvfb in full-screen motion; pylk on cores %s, clients on %s; %lld s windows\n",
                bench::screen_width, bench::screen_height, pylk_cores, client_cores.c_str(),
                static_cast<long long>(span.count()));

    // 1. Viewers that acknowledge every frame.
    {
        const Pylk pylk = start_pylk(x);
        std::vector<std::unique_ptr<Viewer>> viewers;
        std::optional<double> one_viewer_cost;
        std::printf("viewers  frames/s sent  acked/s per viewer (min..max)  CPU ms/frame  vs 1 viewer\n");
        for (std::size_t count : {1, 8, 32}) {
            while (viewers.size() < count) viewers.push_back(std::make_unique<Viewer>(pylk.port));
            std::this_thread::sleep_for(3s);  // the joiners' keyframes and first frames are done
            const Figures w = measure(pylk, viewers, span);
            const double cost = w.cpu / std::max(1.0, w.encoded) * 1000;
            if (!one_viewer_cost) one_viewer_cost = cost;
            const auto [lo, hi] = std::minmax_element(w.acked.begin(), w.acked.end());
            std::printf("%7zu  %13.1f  %14.1f .. %-12.1f  %12.2f  %.2fx%s\n", count, w.encoded / w.seconds,
                        *lo / w.seconds, *hi / w.seconds, cost, cost / *one_viewer_cost,
                        count == 32 ? " (target <= 1.3x)" : "");
            if (const int gone = dead(viewers)) std::printf("         %d viewer connections ended\n", gone);
        }
    }

    // 2. One viewer alone, then beside idle, slow and resetting clients.
    {
        const Pylk pylk = start_pylk(x);
        const pid_t pid = pylk.process->pid();
        std::vector<std::unique_ptr<Viewer>> viewers;
        viewers.push_back(std::make_unique<Viewer>(pylk.port));
        std::this_thread::sleep_for(3s);
        const Figures alone = measure(pylk, viewers, span);
        const int sockets_alone = socket_count(pid);

        // The resetter first and the slow-loris clients next, so that pylk takes them
        // before its cap; the idle connections fill the rest and the accept queue.
        StreamResetter resetter(pylk.port);
        std::this_thread::sleep_for(500ms);
        Crowd crowd(pylk.port, idle_clients, loris_clients);
        std::this_thread::sleep_for(3s);
        const int taken_before = socket_count(pid) - sockets_alone;
        const std::uint64_t streams0 = resetter.streams();
        // /stats would wait in the accept queue behind the crowd: the viewer's own count.
        const Figures crowded = measure(pylk, viewers, std::max(span, crowded_at_least), false);
        const int taken_after = socket_count(pid) - sockets_alone;
        const double fps_alone = alone.acked[0] / alone.seconds, fps_crowded = crowded.acked[0] / crowded.seconds;

        std::printf(
            "one viewer alone (%.0f s): %.1f frames/s acked (slowest second %.1f), %.2f ms CPU/frame, "
            "RSS %.1f MiB\n",
            alone.seconds, fps_alone, alone.slowest_second, alone.cpu / std::max(1.0, alone.encoded) * 1000,
            alone.rss_max_kib / 1024.0);
        std::printf(
            "with %d idle + %d slow-loris + 1 stream-resetting client (%.0f s): %.1f frames/s acked "
            "(slowest second %.1f), ratio %.3f (target >= 0.95)\n",
            idle_clients, loris_clients, crowded.seconds, fps_crowded, crowded.slowest_second,
            fps_crowded / std::max(1e-9, fps_alone));
        std::printf("RSS growth: %+.1f MiB at most (%.1f -> peak %.1f MiB, %.1f at the end; target <= 64)\n",
                    (double(crowded.rss_max_kib) - double(alone.rss_max_kib)) / 1024.0, alone.rss_max_kib / 1024.0,
                    crowded.rss_max_kib / 1024.0, crowded.rss_end_kib / 1024.0);
        std::printf(
            "connections pylk took beside its viewer: %d after 3 s, %d at the window's end "
            "(cap 512 per listener; of %d opened, the rest waited in the accept queue)\n",
            taken_before, taken_after, idle_clients + loris_clients + 1);
        std::printf(
            "closed by pylk and opened again: %d idle, %d slow-loris; %d could not connect; "
            "%llu slow-loris bytes sent\n",
            crowd.closed_idle(), crowd.closed_loris(), crowd.failed(),
            static_cast<unsigned long long>(crowd.loris_bytes()));
        std::printf(
            "/wait streams opened and reset: %llu in the window (%llu in all), %d reconnects; "
            "a short /wait first was %s\n",
            static_cast<unsigned long long>(resetter.streams() - streams0),
            static_cast<unsigned long long>(resetter.streams()), resetter.reconnects(),
            resetter.served() ? "answered 200" : "NOT answered 200: the resets test nothing");
        if (dead(viewers) > 0) std::printf("the viewer's connection ended\n");
    }
    return 0;
}
