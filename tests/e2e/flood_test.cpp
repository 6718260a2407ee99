// The real pylk under floods of connections that never sign in, from other loopback
// addresses than the viewer's and from the viewer's own: a new viewer still gets its page
// and its video.
#include "e2e/pylk_server.h"
#include "support/http_client.h"
#include "support/loopback.h"
#include "support/proc_state.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// How the flood's connections behave once connected.
enum class Kind {
    idle,        // say nothing
    kept_alive,  // one request without the password, then keep the connection
    slow_head,   // a request head that never ends, one byte every half second
    // One request for a public path, without the password, answered; then keep the
    // connection, which the server keeps alive for its idle limit (two minutes).
    public_kept,
    // Request heads for a public path, one after the other, each a byte every half second
    // and whole after 3 s, within the head limit for connections not signed in: the
    // connection is never idle and never late.
    slow_valid_heads,
};

// Where the flood comes from.
enum class From {
    other_addresses,  // 127.0.0.2 and up, ten connections each
    viewer_address,   // 127.0.0.1, as every viewer behind the relay tunnel
};

// `count` connections to pylk; one the server closes is opened again at once, as an
// attacker would.
class Flood {
public:
    Flood(unsigned short port, Kind kind, int count, From from) : port_(port), kind_(kind), count_(count), from_(from) {
        thread_ = std::thread([this] { run(); });
    }
    ~Flood() {
        stop_ = true;
        thread_.join();
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    int opened() const { return opened_.load(); }

private:
    int open_one(int index) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = from_ == From::viewer_address
                                   ? htonl(INADDR_LOOPBACK)
                                   : htonl(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(index / 10));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
        if (kind_ == Kind::kept_alive) send_all(fd, "GET / HTTP/1.1\r\n" + host + "\r\n");
        if (kind_ == Kind::slow_head) send_all(fd, "GET / HTTP/1.1\r\n" + host + "X-Slow: ");
        if (kind_ == Kind::public_kept) send_all(fd, "GET /healthz HTTP/1.1\r\n" + host + "\r\n");
        if (kind_ == Kind::slow_valid_heads) send_all(fd, slow_head_start());
        opened_.fetch_add(1);
        return fd;
    }
    std::string slow_head_start() const {
        return "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Slow: ";
    }
    // The steps of a slow valid head after its start: five bytes, then its end.
    static constexpr int slow_head_steps = 6;
    static void send_all(int fd, const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    void run() {
        std::vector<pollfd> held;
        std::vector<int> step;  // of each connection's slow valid head
        for (int i = 0; i < count_ && !stop_; ++i) {
            held.push_back(pollfd{open_one(i), POLLIN, 0});
            step.push_back(0);
        }
        auto next_byte = Clock::now();
        while (!stop_) {
            ::poll(held.data(), held.size(), 50);
            for (std::size_t i = 0; i < held.size(); ++i) {
                if (held[i].fd >= 0 && !(held[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (held[i].fd >= 0) {
                    char scratch[4096];
                    const ssize_t n = ::recv(held[i].fd, scratch, sizeof scratch, MSG_DONTWAIT);
                    if (n > 0) continue;  // an answer: read and kept
                    ::close(held[i].fd);
                }
                held[i].fd = open_one(static_cast<int>(i));
                held[i].revents = 0;
                step[i] = 0;
            }
            if (Clock::now() >= next_byte) {
                for (std::size_t i = 0; i < held.size(); ++i) {
                    if (held[i].fd < 0) continue;
                    if (kind_ == Kind::slow_head) send_all(held[i].fd, "a");
                    if (kind_ != Kind::slow_valid_heads) continue;
                    // The head's next byte; its end; or, after its end, the next head.
                    if (++step[i] < slow_head_steps) {
                        send_all(held[i].fd, "a");
                    } else if (step[i] == slow_head_steps) {
                        send_all(held[i].fd, "\r\n\r\n");
                    } else {
                        send_all(held[i].fd, slow_head_start());
                        step[i] = 0;
                    }
                }
                next_byte = Clock::now() + 500ms;
            }
        }
        for (auto& h : held)
            if (h.fd >= 0) ::close(h.fd);
    }

    unsigned short port_;
    Kind kind_;
    int count_;
    From from_;
    std::atomic<bool> stop_{false};
    std::atomic<int> opened_{0};
    std::thread thread_;
};

using test_support::open_sockets;

// Room for the flood's descriptors beside the test's own.
void allow_descriptors(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Whether a viewer's request is answered within `bound`. The clients of the full check
// below wait without a limit, for as long as the flood holds the slots (for good, with
// some floods): this one gives up in time.
bool viewer_answered_within(unsigned short port, std::chrono::milliseconds bound) {
    test_support::LoopbackClient probe(port);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!probe.send("GET / HTTP/1.1\r\n" + host + "Authorization: Bearer " + e2e::password +
                    "\r\nConnection: close\r\n\r\n"))
        return false;
    return probe.receive(bound).bytes.rfind("HTTP/1.1 200", 0) == 0;
}

// A new viewer's page and, once it asks for it, its first video frame, each within `bound`.
void expect_page_and_video(e2e::PylkServer& server, std::chrono::milliseconds bound, const char* name) {
    const auto start = Clock::now();
    auto page = server.get("/");
    const auto page_time = Clock::now() - start;
    EXPECT_EQ(page.status, 200u);
    EXPECT_LT(page_time, bound) << "the page came late";

    const auto ws_start = Clock::now();
    auto viewer = server.connect();
    bool hello = false, frame = false;
    while (!frame && Clock::now() - ws_start < bound) {
        auto message = viewer->read(bound);
        if (!message) break;
        if (!message->binary && !hello) {
            hello = true;
            ASSERT_TRUE(viewer->send_text("v,1"));
        }
        // A video frame: a binary message of type 1 with its 16-byte header.
        frame = message->binary && message->data.size() > 16 && message->data[0] == 1;
    }
    const auto video_time = Clock::now() - ws_start;
    EXPECT_TRUE(hello);
    EXPECT_TRUE(frame) << "no video";
    EXPECT_LT(video_time, bound) << "the video came late";
    using std::chrono::duration_cast;
    std::printf("%s: page in %lld ms, first video frame in %lld ms\n", name,
                static_cast<long long>(duration_cast<std::chrono::milliseconds>(page_time).count()),
                static_cast<long long>(duration_cast<std::chrono::milliseconds>(video_time).count()));
}

// The server's slots are 512; it keeps a connection that asked for a public path without
// the password alive for two minutes, and each head of one that has not signed in is due
// within 5 s. The first three floods lose their slots to those limits within seconds; the
// three after them keep every slot they take, so only the eviction of connections that
// have not signed in lets the viewer in: 600 of them from other addresses, or from the
// viewer's own address, where the cap per address keeps them to 64 slots.
TEST(Flood, AViewerGetsItsPageAndVideoWhileConnectionsThatNeverSignInFloodTheServer) {
    allow_descriptors(4096);
    e2e::PylkServer server({}, PYLK_BINARY);
    ASSERT_TRUE(server.healthy);
    const pid_t pid = server.process->pid();
    const std::size_t sockets_before = open_sockets(pid);
    struct Case {
        const char* name;
        Kind kind;
        int count;
        From from;
    };
    const Case cases[] = {
        {"idle connections", Kind::idle, 1000, From::other_addresses},
        {"kept alive after a refused request", Kind::kept_alive, 600, From::other_addresses},
        {"slow request heads", Kind::slow_head, 1000, From::other_addresses},
        {"kept alive after a public request", Kind::public_kept, 600, From::other_addresses},
        {"slow valid request heads", Kind::slow_valid_heads, 600, From::other_addresses},
        {"kept alive after a public request, from the viewer's address", Kind::public_kept, 600, From::viewer_address},
    };
    // Without the flood the server answers within moments. A sanitizer build on a machine
    // loaded far beyond its processors took mostly under 1.3 s, the video under the churn of
    // refused requests up to 2.2 s, and a CI run on eight processors once over 3 s. A slot held by the flood frees by
    // itself only after 5 s (a head not signed in), two minutes (an idle connection) or never.
    constexpr auto bound = 4s;  // below the 5 s after which a slot held by a head frees by itself
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flood flood(server.port, c.kind, c.count, c.from);
        // Every connection of the flood is made (and, where the server keeps them, holds a
        // slot) before the viewer comes.
        const auto until = Clock::now() + 60s;
        while (Clock::now() < until && flood.opened() < c.count) std::this_thread::sleep_for(20ms);
        ASSERT_GE(flood.opened(), c.count) << "the flood did not get going\n" << server.process->stderr_text();
        if (c.kind == Kind::public_kept || c.kind == Kind::slow_valid_heads) {
            std::this_thread::sleep_for(1s);  // the server has taken what it will take
            // The floods that hold their slots hold them all from other addresses, and at
            // most their address's share from the viewer's own.
            std::size_t held = 0;
            for (int i = 0; i < 5; ++i) {
                held = std::max(held, open_sockets(pid) - std::min(open_sockets(pid), sockets_before));
                std::this_thread::sleep_for(100ms);
            }
            std::printf("%s: the server holds %zu sockets of the flood\n", c.name, held);
            // Connections kept after a public request are ended 5 s after it when no head
            // follows, so on a slow machine some go before the last ones are open: only the
            // slow heads, which keep coming within their limit, are sure to fill the slots.
            if (c.from == From::other_addresses && c.kind == Kind::slow_valid_heads) {
                EXPECT_GE(held, 450u) << "the flood does not fill the server's slots";
            } else if (c.from != From::other_addresses) {
                EXPECT_LE(held, 200u) << "one address holds more than its share";
            }
        }

        // A refused or reset connection is a failure of this case, not the end of the test.
        try {
            if (!viewer_answered_within(server.port, bound)) {
                ADD_FAILURE() << "a viewer got no answer within " << bound.count() << " s";
                continue;
            }
            expect_page_and_video(server, bound, c.name);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << server.process->stderr_text();
        }
    }
    EXPECT_FALSE(test_support::process_gone(pid)) << server.process->stderr_text();
}

}  // namespace
