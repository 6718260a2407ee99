// What the page does with pylk's stream, short of decoding: a frame is acknowledged ("a,"
// and its number) once its last part came, and pings are answered ("po," and their
// sequence). The benchmarks' viewers read the video header through the same code pylk
// writes it with.
#pragma once

#include "support/ws_client.h"
#include "video/video_message.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

}  // namespace bench
