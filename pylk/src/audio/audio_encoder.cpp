#include "audio/audio_encoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace pylk::audio {

std::int16_t to_sample16(float x) {
    if (std::isnan(x)) return 0;
    return static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

common::Result<std::unique_ptr<AudioEncoder>> AudioEncoder::create(std::int32_t bitrate) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    if (!encoder || error != OPUS_OK) {
        if (encoder) opus_encoder_destroy(encoder);
        return common::make_error("opus init failed: " + std::to_string(error));
    }
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate));
    return std::unique_ptr<AudioEncoder>(new AudioEncoder(encoder));
}

AudioEncoder::AudioEncoder(OpusEncoder* encoder) : encoder_(encoder) { samples_.reserve(2 * frame_samples); }

AudioEncoder::~AudioEncoder() { opus_encoder_destroy(encoder_); }

void AudioEncoder::push(Hub& hub, const float* samples, std::size_t count) {
    if (samples) {
        for (std::size_t i = 0; i < count; ++i) samples_.push_back(to_sample16(samples[i]));
    } else {
        samples_.resize(samples_.size() + count, 0);
    }
    std::size_t used = 0;
    while (samples_.size() - used >= frame_samples) {
        const std::int16_t* frame = samples_.data() + used;
        used += frame_samples;
        if (std::all_of(frame, frame + frame_samples, [](std::int16_t s) { return s == 0; })) continue;
        send_frame(hub, frame);
    }
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(used));
}

void AudioEncoder::send_frame(Hub& hub, const std::int16_t* frame) {
    const int n = opus_encode(encoder_, frame, static_cast<int>(frame_samples / 2), output_.data(),
                              static_cast<opus_int32>(output_.size()));
    if (n <= 0) return;
    std::vector<std::uint8_t> message;
    message.reserve(static_cast<std::size_t>(n) + 1);
    message.push_back(audio_kind);
    message.insert(message.end(), output_.begin(), output_.begin() + n);
    const auto shared = make_shared_bytes(std::move(message));
    std::lock_guard lock(hub.subscribers_lock);
    for (const auto& s : hub.subscribers)
        if (s->audio) s->tx.push(OutMessage::make_binary(shared));
}

}  // namespace pylk::audio
