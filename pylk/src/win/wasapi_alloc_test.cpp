// The microphone's render path allocates nothing once it plays. Its own program: it replaces
// the global allocator to count what the render loop asks of it.
#include "mic/mic_out.h"
#include "win/fake_audio_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

void* allocate(std::size_t n) {
    if (counting) ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace pylk::win {
namespace {

TEST(WasapiRender, PlayingAllocatesNothing) {
    // The fake keeps what is written in room made beforehand.
    testing::FakeAudioClient client({WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0});
    constexpr std::size_t blocks = 200;
    client.rendered.reserve((blocks + 10) * mic::block_samples);
    client.render_flags.reserve(blocks + 10);
    testing::FakeClientSystem system({&client});
    mic::PlaybackBuffer buffer;
    const std::vector<std::int16_t> speech(mic::block_samples, 1000);
    std::size_t sleeps = 0;
    // Each sleep plays one block and the viewer sends the next (not counted: that is the
    // other thread's work); everything between two sleeps is the render path.
    mic::run_mic_out_loop(system, "speakers", buffer, [&](std::chrono::milliseconds) {
        counting = false;
        client.play(mic::block_samples);
        mic::push_playback(buffer, speech);
        counting = ++sleeps > 3;  // after the stream is open and playing
        return sleeps < blocks;
    });
    counting = false;
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(client.starts, 1);
    EXPECT_GT(client.rendered.size(), (blocks - 10) * mic::block_samples);
    EXPECT_EQ(buffer.underruns, 0u);
}

}  // namespace
}  // namespace pylk::win
