// The real pylk under floods of connections that never sign in, from other loopback
// addresses than the viewer's: a new viewer still gets its page and its video.
#include "e2e/pylk_server.h"
#include "support/http_client.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// How the flood's connections behave once connected.
enum class Kind {
    idle,        // say nothing
    kept_alive,  // one request without the password, then keep the connection
    slow_head,   // a request head that never ends, one byte every half second
};

// `count` connections to pylk, spread over the addresses 127.0.0.2 and up (ten each);
// one the server closes is opened again at once, as an attacker would.
class Flood {
public:
    Flood(unsigned short port, Kind kind, int count) : port_(port), kind_(kind), count_(count) {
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
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(index / 10));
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
        opened_.fetch_add(1);
        return fd;
    }
    static void send_all(int fd, const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    void run() {
        std::vector<pollfd> held;
        for (int i = 0; i < count_ && !stop_; ++i) held.push_back(pollfd{open_one(i), POLLIN, 0});
        auto next_byte = Clock::now();
        while (!stop_) {
            ::poll(held.data(), held.size(), 50);
            for (std::size_t i = 0; i < held.size(); ++i) {
                if (held[i].fd >= 0 && !(held[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (held[i].fd >= 0) {
                    char scratch[4096];
                    const ssize_t n = ::recv(held[i].fd, scratch, sizeof scratch, MSG_DONTWAIT);
                    if (n > 0) continue;  // the refusal: read and kept
                    ::close(held[i].fd);
                }
                held[i].fd = open_one(static_cast<int>(i));
                held[i].revents = 0;
            }
            if (kind_ == Kind::slow_head && Clock::now() >= next_byte) {
                for (auto& h : held)
                    if (h.fd >= 0) send_all(h.fd, "a");
                next_byte = Clock::now() + 500ms;
            }
        }
        for (auto& h : held)
            if (h.fd >= 0) ::close(h.fd);
    }

    unsigned short port_;
    Kind kind_;
    int count_;
    std::atomic<bool> stop_{false};
    std::atomic<int> opened_{0};
    std::thread thread_;
};

// Room for the flood's descriptors beside the test's own.
void allow_descriptors(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A new viewer's page and, once it asks for it, its first video frame, each within `bound`.
void expect_page_and_video(e2e::PylkServer& server, std::chrono::seconds bound) {
    const auto start = Clock::now();
    auto page = server.get("/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_LT(Clock::now() - start, bound) << "the page came late";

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
    EXPECT_TRUE(hello);
    EXPECT_TRUE(frame) << "no video";
    EXPECT_LT(Clock::now() - ws_start, bound) << "the video came late";
}

TEST(Flood, AViewerGetsItsPageAndVideoWhileConnectionsThatNeverSignInFloodTheServer) {
    allow_descriptors(4096);
    e2e::PylkServer server({}, PYLK_BINARY);
    ASSERT_TRUE(server.healthy);
    struct Case {
        const char* name;
        Kind kind;
        int count;
    };
    const Case cases[] = {
        {"idle connections", Kind::idle, 1000},
        {"kept alive after a refused request", Kind::kept_alive, 600},
        {"slow request heads", Kind::slow_head, 1000},
    };
    // Without the flood the server would answer within moments; the bound is generous for a
    // loaded machine and still far below the time a slot held by the flood takes to free.
    constexpr auto bound = 10s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flood flood(server.port, c.kind, c.count);
        // Every connection of the flood is made (and, where the server keeps them, holds a
        // slot) before the viewer comes.
        const auto until = Clock::now() + 60s;
        while (Clock::now() < until && flood.opened() < c.count) std::this_thread::sleep_for(20ms);
        ASSERT_GE(flood.opened(), c.count) << "the flood did not get going\n" << server.process->stderr_text();

        // A refused or reset connection is a failure of this case, not the end of the test.
        try {
            expect_page_and_video(server, bound);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << server.process->stderr_text();
        }
    }
}

}  // namespace
