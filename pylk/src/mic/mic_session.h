// The thread "mic": which viewer owns the microphone, and that viewer's audio decoded
// into the PlaybackBuffer. The newest "on" takes over; only the owner is heard.
#pragma once

#include "common/channel.h"
#include "common/result.h"
#include "hub/hub.h"
#include "mic/playback_buffer.h"

#include <chrono>
#include <memory>
#include <vector>

struct OpusDecoder;

namespace pylk::mic {

class MicSession {
public:
    // Fails with "opus decoder init failed: <code>".
    static common::Result<std::unique_ptr<MicSession>> create(std::shared_ptr<Hub> hub,
                                                              std::shared_ptr<PlaybackBuffer> buffer);
    ~MicSession();
    MicSession(const MicSession&) = delete;
    MicSession& operator=(const MicSession&) = delete;

    void handle(const MicMessage& message);

private:
    MicSession(OpusDecoder* decoder, std::shared_ptr<Hub> hub, std::shared_ptr<PlaybackBuffer> buffer);
    bool from_owner(std::uint64_t client) const { return active_ && owner_ == client; }

    OpusDecoder* decoder_;
    std::shared_ptr<Hub> hub_;
    std::shared_ptr<PlaybackBuffer> buffer_;
    bool active_ = false;
    std::uint64_t owner_ = 0;
    std::chrono::steady_clock::time_point started_at_;
    std::vector<std::int16_t> decoded_;  // one packet's samples, allocated once
    std::vector<std::int16_t> pcm_;      // likewise for raw samples
};

// Handles messages until every sender is gone.
void run_mic_thread(common::Receiver<MicMessage>& messages, std::shared_ptr<Hub> hub,
                    std::shared_ptr<PlaybackBuffer> buffer);

}  // namespace pylk::mic
