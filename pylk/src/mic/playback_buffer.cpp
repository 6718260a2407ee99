#include "mic/playback_buffer.h"

#include <algorithm>

namespace pylk::mic {

void push_playback(PlaybackBuffer& buffer, std::span<const std::int16_t> samples) {
    std::lock_guard lock(buffer.lock);
    buffer.samples.insert(buffer.samples.end(), samples.begin(), samples.end());
    if (buffer.samples.size() > queue_limit) {
        const auto excess = buffer.samples.size() - queue_limit;
        buffer.samples.erase(buffer.samples.begin(), buffer.samples.begin() + static_cast<std::ptrdiff_t>(excess));
        buffer.dropped += excess;
    }
}

PlaybackFigures reset_playback(PlaybackBuffer& buffer) {
    std::lock_guard lock(buffer.lock);
    PlaybackFigures figures{buffer.dropped, buffer.underruns};
    std::deque<std::int16_t>().swap(buffer.samples);
    buffer.dropped = 0;
    buffer.underruns = 0;
    buffer.primed = false;
    return figures;
}

void fill_block(PlaybackBuffer& buffer, std::span<std::int16_t, block_samples> block) {
    std::lock_guard lock(buffer.lock);
    const std::size_t n = buffer.samples.size();
    if (!buffer.primed && n < start_threshold) {
        std::fill(block.begin(), block.end(), std::int16_t{0});
        return;
    }
    buffer.primed = true;
    const std::size_t take = std::min(n, block_samples);
    auto end = buffer.samples.begin() + static_cast<std::ptrdiff_t>(take);
    std::copy(buffer.samples.begin(), end, block.begin());
    buffer.samples.erase(buffer.samples.begin(), end);
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(take), block.end(), std::int16_t{0});
    if (n < block_samples) {
        buffer.primed = false;
        ++buffer.underruns;
    }
}

}  // namespace pylk::mic
