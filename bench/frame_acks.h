// What the page does with pylk's stream, short of decoding: a frame is acknowledged ("a,"
// and its number) once its last part came, and pings are answered ("po," and their
// sequence). The benchmarks' viewers read the video header through the same code pylk
// writes it with, and run on a thread of their own (StreamViewer).
#pragma once

#include "support/ws_client.h"
#include "video/video_message.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace bench {

class FrameAcks {
public:
    struct Taken {
        std::optional<pylk::VideoHeader> video;  // the header, when it was a video message
        bool frame_done = false;                 // it was the frame's last part: acknowledged
    };

    explicit FrameAcks(bool answer_pings) : answer_pings_(answer_pings) {}

    Taken take(test_support::WsClient& ws, const test_support::WsReply& m) {
        if (!m.binary) {
            constexpr std::string_view ping = R"({"t":"ping","s":)";
            if (answer_pings_ && m.data.rfind(ping, 0) == 0)
                ws.send_text("po," + m.data.substr(ping.size(), m.data.find('}') - ping.size()));
            return {};
        }
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(m.data.data()), m.data.size());
        Taken taken{pylk::read_video_header(bytes)};
        if (!taken.video) return taken;
        if (taken.video->frame != current_) parts_ = 0;
        current_ = taken.video->frame;
        if (++parts_ < taken.video->parts) return taken;
        parts_ = 0;
        ws.send_text("a," + std::to_string(current_));
        taken.frame_done = true;
        return taken;
    }

private:
    bool answer_pings_;
    std::uint32_t current_ = 0;
    int parts_ = 0;
};

// A viewer of pylk's stream on a thread of its own: switches video on and takes every
// message through FrameAcks until it is destroyed or the connection falls silent.
class StreamViewer {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        bool answer_pings = true;
        // pylk pings every 500 ms, so a read that waits this long finds the connection gone.
        std::chrono::milliseconds silence = std::chrono::seconds(10);
        // Called on the viewer's thread for each video message, with the time it was read.
        std::function<void(const pylk::VideoHeader&, Clock::time_point)> on_video = {};
    };

    StreamViewer(unsigned short port, const std::string& target, const test_support::Headers& headers, Options options)
        : ws_(port, target, headers), options_(std::move(options)) {
        ws_.send_text("v,1");
        thread_ = std::thread([this] { run(); });
    }
    StreamViewer(const StreamViewer&) = delete;
    StreamViewer& operator=(const StreamViewer&) = delete;
    ~StreamViewer() {
        stop_ = true;
        thread_.join();
    }

    std::uint64_t frames() const { return frames_; }  // whole frames acknowledged
    bool alive() const { return alive_; }             // false once the connection fell silent

private:
    void run() {
        FrameAcks acks(options_.answer_pings);
        while (!stop_) {
            auto m = ws_.read(options_.silence);
            const auto now = Clock::now();
            if (!m) {
                alive_ = false;
                return;
            }
            const auto taken = acks.take(ws_, *m);
            if (taken.video && options_.on_video) options_.on_video(*taken.video, now);
            if (taken.frame_done) frames_ += 1;
        }
    }

    test_support::WsClient ws_;
    Options options_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> alive_{true};
    std::atomic<std::uint64_t> frames_{0};
    std::thread thread_;
};

}  // namespace bench
