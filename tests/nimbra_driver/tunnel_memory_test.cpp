// The PC's memory against a relay that floods it: `nimbra-driver tunnel` (the support
// client's tunnel, in a process of its own) against our relay in the test process, which
// nobody let in. Whatever the relay sends, the client's resident memory, and its peak, stay
// within 64 MiB of where they started: what the client does not keep it never holds whole.
//
// The figures are printed; a release build of this test gives those of the product's own
// allocator (the test build's sanitizer keeps freed memory a while, so its figures run higher).
#include "relay.h"
#include "support/build_file.h"
#include "support/process.h"
#include "tunnel/control_json.h"
#include "tunnel/control_json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

namespace {

using namespace std::chrono_literals;
using nimbra::tunnel::SharedBytes;
using nimbra::tunnel::TunnelFrame;
using K = nimbra::tunnel::TunnelFrameKind;
using test_support::Process;

constexpr std::uint64_t MiB = 1024 * 1024;

// "VmRSS" or "VmHWM" of the process, in bytes.
std::uint64_t memory_of(std::uint64_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with(field + ":")) continue;
        std::istringstream in(line.substr(field.size() + 1));
        std::uint64_t kib = 0;
        in >> kib;
        return kib * 1024;
    }
    return 0;
}

class TunnelMemory : public ::testing::Test {
protected:
    void SetUp() override {
        nimbra::relay::RelayOptions options;
        options.record_stream_frames = false;
        auto started = nimbra::relay::Relay::start(options);
        ASSERT_TRUE(started) << started.error();
        relay_ = std::move(started).value();
        relay_->on_message([this](std::uint64_t, const nimbra::relay::RecordedMessage& m) {
            if (!m.frame) return;
            std::lock_guard lock(mutex_);
            if (m.frame->kind == K::StreamError) refused_.insert(m.frame->stream_id);
        });
        std::map<std::string, std::optional<std::string>> env{{"PYLK_PASSWORD", "pylk-secret"},
                                                              {"NIMBRA_LOG", "error"},
                                                              // The sanitizer's store of freed
                                                              // memory would count as the client's.
                                                              {"ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=8"}};
        for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
            env.emplace(name, std::nullopt);
        // Nothing listens on the discard port: the client never reaches a local server.
        client_.emplace(
            Process::Spec{NIMBRA_DRIVER, {"tunnel", "--relay", relay_->tunnel_url(), "--local-port", "9"}, env});
        // Registered once its first heartbeat arrives, after the registration.
        ASSERT_TRUE(relay_->wait_until([](const auto& c) {
            if (c.empty()) return false;
            for (const auto& m : c[0].control)
                if (std::holds_alternative<nimbra::tunnel::control::Heartbeat>(m)) return true;
            return false;
        })) << client_->stderr_text();
        connection_ = relay_->connections().at(0).id;
        settle();
        start_rss_ = rss();
        start_peak_ = memory_of(client_->pid(), "VmHWM");
    }

    std::uint64_t rss() const { return memory_of(client_->pid(), "VmRSS"); }

    // Offers `frame` until the relay's queue to the client takes it.
    void send(const TunnelFrame& frame) {
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (!relay_->send_frame(connection_, frame)) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the relay's queue to the client stayed full";
            std::this_thread::sleep_for(1ms);
        }
    }

    // Frames reach the client in order and it answers a refused open at once: once it has
    // answered a marker open sent after everything else, it has read all of it.
    void until_read() {
        for (std::uint32_t marker = next_marker_;; ++marker) {
            send(TunnelFrame{K::HttpRequest, marker,
                             SharedBytes(R"({"method":"GET","path_and_query":"/","headers":[]})")});
            const auto until = std::chrono::steady_clock::now() + 500ms;
            while (std::chrono::steady_clock::now() < until) {
                {
                    std::lock_guard lock(mutex_);
                    if (refused_.contains(marker)) {
                        next_marker_ = marker + 1;
                        return;
                    }
                }
                std::this_thread::sleep_for(5ms);
            }
            ASSERT_LT(marker, 4000000200u) << "the client answers no open";
        }
    }

    // Freed memory goes back to the system over a short while.
    void settle() { std::this_thread::sleep_for(2s); }

    void expect_within_bounds(const char* flood) {
        settle();
        const std::uint64_t now = rss();
        const std::uint64_t peak = memory_of(client_->pid(), "VmHWM");
        std::cout << flood << ": client resident memory " << start_rss_ / MiB << " MiB before, " << now / MiB
                  << " MiB after, peak " << peak / MiB << " MiB (was " << start_peak_ / MiB << " MiB)\n";
        EXPECT_LT(now, start_rss_ + 64 * MiB) << flood;
        EXPECT_LT(peak, start_peak_ + 64 * MiB) << flood;
        // Still connected: the relay's frames were refused, not the connection.
        EXPECT_EQ(relay_->connections().size(), 1u);
        EXPECT_TRUE(relay_->connections().at(0).open);
    }

    std::unique_ptr<nimbra::relay::Relay> relay_;
    std::optional<Process> client_;
    std::uint64_t connection_ = 0;
    std::uint64_t start_rss_ = 0, start_peak_ = 0;
    std::uint32_t next_marker_ = 4000000000u;
    std::mutex mutex_;
    std::set<std::uint32_t> refused_;
};

TEST_F(TunnelMemory, FortyChatMessagesOf8MiBAreRefusedUnread) {
    nimbra::tunnel::control::Chat chat;
    chat.message = {"c0ffee", "supporter", "Support", std::string(8 * MiB, 'x'), 1};
    for (int i = 0; i < 40; ++i) {
        chat.message.id = "chat-" + std::to_string(i);
        ASSERT_NO_FATAL_FAILURE(send(*nimbra::tunnel::control_frame(nimbra::tunnel::ControlMsg{chat})));
    }
    ASSERT_NO_FATAL_FAILURE(until_read());
    expect_within_bounds("40 chat messages of 8 MiB");
}

TEST_F(TunnelMemory, RefusedOpensFramesForUnknownStreamsAnd48MiBFramesAreNotKept) {
    const SharedBytes head(R"({"method":"POST","path_and_query":"/upload","headers":[]})");
    for (std::uint32_t id = 1; id <= 20000; ++id) ASSERT_NO_FATAL_FAILURE(send(TunnelFrame{K::HttpRequest, id, head}));
    const SharedBytes piece(std::string(64, 'd'));
    for (std::uint32_t i = 0; i < 100000; ++i)
        ASSERT_NO_FATAL_FAILURE(send(TunnelFrame{i % 2 ? K::WsBinary : K::HttpBody, 100000 + i, piece}));
    const SharedBytes large(std::string(48 * MiB, 'L'));
    for (std::uint32_t i = 0; i < 6; ++i)
        ASSERT_NO_FATAL_FAILURE(send(TunnelFrame{i % 2 ? K::WsBinary : K::HttpBody, 1 + i, large}));
    ASSERT_NO_FATAL_FAILURE(until_read());
    expect_within_bounds("20,000 refused opens, 100,000 frames for unknown streams, six of 48 MiB");
}

}  // namespace
