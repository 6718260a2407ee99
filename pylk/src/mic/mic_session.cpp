#include "mic/mic_session.h"

#include "common/log.h"
#include "desktop/services.h"

#include <opus/opus.h>

#include <algorithm>
#include <string>

namespace pylk::mic {
namespace {
auto logger() { return common::log::get("pylk::mic"); }
}  // namespace

common::Result<std::unique_ptr<MicSession>> MicSession::create(std::shared_ptr<Hub> hub,
                                                               std::shared_ptr<PlaybackBuffer> buffer) {
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    if (!decoder || error != OPUS_OK) {
        if (decoder) opus_decoder_destroy(decoder);
        return common::make_error("opus decoder init failed: " + std::to_string(error));
    }
    return std::unique_ptr<MicSession>(new MicSession(decoder, std::move(hub), std::move(buffer)));
}

MicSession::MicSession(OpusDecoder* decoder, std::shared_ptr<Hub> hub, std::shared_ptr<PlaybackBuffer> buffer)
    : decoder_(decoder), hub_(std::move(hub)), buffer_(std::move(buffer)), decoded_(queue_limit), pcm_(queue_limit) {}

MicSession::~MicSession() { opus_decoder_destroy(decoder_); }

void MicSession::handle(const MicMessage& message) {
    if (const auto* on = std::get_if<mic::On>(&message)) {
        if (active_ && owner_ != on->client) send_mic_state(*hub_, owner_, false);
        reset_playback(*buffer_);
        started_at_ = std::chrono::steady_clock::now();
        send_mic_state(*hub_, on->client, true);
        owner_ = on->client;
        active_ = true;
        logger()->info("microphone on (client {})", on->client);
    } else if (const auto* opus = std::get_if<mic::Opus>(&message)) {
        if (!from_owner(opus->client) || !opus->data) return;
        const auto& bytes = *opus->data;
        const int n = opus_decode(decoder_, bytes.data(), static_cast<opus_int32>(bytes.size()), decoded_.data(),
                                  static_cast<int>(decoded_.size()), 0);
        if (n < 1) return;
        push_playback(*buffer_, std::span<const std::int16_t>(decoded_.data(), static_cast<std::size_t>(n)));
    } else if (const auto* pcm = std::get_if<mic::Pcm>(&message)) {
        if (!from_owner(pcm->client) || !pcm->data) return;
        const auto& bytes = *pcm->data;
        const std::size_t n = std::min(bytes.size() / 2, queue_limit);
        for (std::size_t i = 0; i < n; ++i)
            pcm_[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
        push_playback(*buffer_, std::span<const std::int16_t>(pcm_.data(), n));
    } else if (const auto* off = std::get_if<mic::Off>(&message)) {
        if (!from_owner(off->client)) return;
        const auto figures = reset_playback(*buffer_);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at_).count();
        logger()->info("microphone off (client {}, {:.1f} s, {} ms dropped, {} underruns)", off->client, seconds,
                       figures.dropped * 1000 / 48000, figures.underruns);
        active_ = false;
    }
}

void run_mic_thread(common::Receiver<MicMessage>& messages, std::shared_ptr<Hub> hub,
                    std::shared_ptr<PlaybackBuffer> buffer) {
    auto session = MicSession::create(std::move(hub), std::move(buffer));
    if (!session) {
        logger()->error("{}", session.error());
        return;
    }
    while (auto message = messages.recv()) (*session)->handle(*message);
}

}  // namespace pylk::mic
