// The duplication mapping against a scripted IDXGIOutputDuplication of the test's own
// (wine has no desktop duplication) over real D3D11 textures: statuses, rectangles clipped
// to the image, the growing rectangle buffers, and pixels through the staging copy.
#include "win/dxgi_duplication.h"
#include "win/test_duplication.h"

#include "common/win/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace pylk::win {
namespace {

using platform::AcquireStatus;
using platform::PixelRect;
using platform::RawRect;

constexpr UINT width = 64, height = 48;

// The colour of pixel (x, y) of frame `n`, as B, G, R, A.
std::uint32_t pixel(int n, UINT x, UINT y) { return 0xff000000u | (n << 16) | (y << 8) | x; }

struct Step {
    HRESULT result = S_OK;
    bool presented = true;
    std::vector<RECT> dirty;
    std::vector<DXGI_OUTDUPL_MOVE_RECT> moves;
};

// Hands out the steps in order; after the last, every acquire times out. Calls out of order
// get DXGI_ERROR_INVALID_CALL, as the system's duplication does.
class ScriptedDuplication final : public testing::TestDuplication {
public:
    ScriptedDuplication(ComPtr<ID3D11Device> device, std::deque<Step> steps)
        : device_(device), steps_(std::move(steps)) {
        created_ = testing::make_desktop_texture(*device_.Get(), width, height, &image_);
        device_->GetImmediateContext(&context_);
    }

    HRESULT created_;
    int frames_acquired = 0;
    int frames_released = 0;
    int out_of_order_calls = 0;

    // IUnknown: the test owns the object; the counts only guard against misuse.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }

    void STDMETHODCALLTYPE GetDesc(DXGI_OUTDUPL_DESC* desc) override {
        *desc = {};
        desc->ModeDesc.Width = width;
        desc->ModeDesc.Height = height;
        desc->ModeDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        desc->Rotation = DXGI_MODE_ROTATION_IDENTITY;
        desc->DesktopImageInSystemMemory = FALSE;
    }

    HRESULT STDMETHODCALLTYPE AcquireNextFrame(UINT, DXGI_OUTDUPL_FRAME_INFO* info, IDXGIResource** resource) override {
        *resource = nullptr;
        if (holding_) return ++out_of_order_calls, DXGI_ERROR_INVALID_CALL;
        if (steps_.empty()) return DXGI_ERROR_WAIT_TIMEOUT;
        current_ = std::move(steps_.front());
        steps_.pop_front();
        if (FAILED(current_.result)) return current_.result;
        ++frames_acquired;
        // The new desktop image: every pixel says its frame and place.
        std::vector<std::uint32_t> pixels(width * height);
        for (UINT y = 0; y < height; ++y)
            for (UINT x = 0; x < width; ++x) pixels[y * width + x] = pixel(frames_acquired, x, y);
        context_->UpdateSubresource(image_.Get(), 0, nullptr, pixels.data(), width * 4, 0);
        *info = {};
        info->LastPresentTime.QuadPart = current_.presented ? frames_acquired : 0;
        info->AccumulatedFrames = 1;
        info->TotalMetadataBufferSize = static_cast<UINT>(current_.dirty.size() * sizeof(RECT) +
                                                          current_.moves.size() * sizeof(DXGI_OUTDUPL_MOVE_RECT));
        holding_ = true;
        return image_.Get()->QueryInterface(__uuidof(IDXGIResource), reinterpret_cast<void**>(resource));
    }

    HRESULT STDMETHODCALLTYPE GetFrameDirtyRects(UINT room, RECT* rects, UINT* required) override {
        return hand_out(current_.dirty, room, rects, required);
    }
    HRESULT STDMETHODCALLTYPE GetFrameMoveRects(UINT room, DXGI_OUTDUPL_MOVE_RECT* rects, UINT* required) override {
        return hand_out(current_.moves, room, rects, required);
    }
    HRESULT STDMETHODCALLTYPE ReleaseFrame() override {
        if (!holding_) return ++out_of_order_calls, DXGI_ERROR_INVALID_CALL;
        holding_ = false;
        ++frames_released;
        return S_OK;
    }

private:
    template <class Item>
    HRESULT hand_out(const std::vector<Item>& items, UINT room, Item* into, UINT* required) {
        if (!holding_) return ++out_of_order_calls, DXGI_ERROR_INVALID_CALL;
        *required = static_cast<UINT>(items.size() * sizeof(Item));
        if (room < *required) return DXGI_ERROR_MORE_DATA;
        std::copy(items.begin(), items.end(), into);
        return S_OK;
    }

    ComPtr<ID3D11Device> device_;
    ComPtr<ID3D11DeviceContext> context_;
    ComPtr<ID3D11Texture2D> image_;
    std::deque<Step> steps_;
    Step current_;
    bool holding_ = false;
    ULONG references_ = 1;
};

class DxgiDuplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        const HRESULT hr = ::D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                               D3D11_SDK_VERSION, &device_, nullptr, nullptr);
        ASSERT_TRUE(SUCCEEDED(hr)) << "no Direct3D 11 device (" << common::win::hresult_text(hr)
                                   << "); under wine it needs an X display: scripts/test-windows starts one";
    }

    // The mapping over a script; the scripted object outlives it.
    DxgiDuplication& open(std::deque<Step> steps) {
        dup_.reset();
        fake_ = std::make_unique<ScriptedDuplication>(device_, std::move(steps));
        EXPECT_TRUE(SUCCEEDED(fake_->created_)) << common::win::hresult_text(fake_->created_);
        dup_ = std::make_unique<DxgiDuplication>(device_, ComPtr<IDXGIOutputDuplication>(fake_.get()));
        return *dup_;
    }

    ComPtr<ID3D11Device> device_;
    std::unique_ptr<ScriptedDuplication> fake_;
    std::unique_ptr<DxgiDuplication> dup_;
};

TEST_F(DxgiDuplicationTest, StatusesOfTheSystemsAnswers) {
    struct Case {
        HRESULT result;
        AcquireStatus status;
        const char* error;
    } cases[] = {
        {DXGI_ERROR_ACCESS_LOST, AcquireStatus::interrupted, "HRESULT(887A0026)"},
        {DXGI_ERROR_INVALID_CALL, AcquireStatus::interrupted, "HRESULT(887A0001)"},
        {DXGI_ERROR_DEVICE_REMOVED, AcquireStatus::interrupted, "HRESULT(887A0005)"},
        {E_FAIL, AcquireStatus::interrupted, "HRESULT(80004005)"},
    };
    for (const auto& c : cases) {
        Step failing;
        failing.result = c.result;
        auto& dup = open({failing});
        platform::FrameInfo info;
        std::string error;
        EXPECT_EQ(dup.acquire_next_frame(std::chrono::milliseconds(10), info, error), c.status);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // With the script used up, nothing changes within the time-out.
        EXPECT_EQ(dup.acquire_next_frame(std::chrono::milliseconds(10), info, error), AcquireStatus::timeout);
    }
}

TEST_F(DxgiDuplicationTest, RectanglesLieInsideTheImageAndAreNeverEmpty) {
    Step frame;
    frame.dirty = {
        {1, 2, 10, 12},    // as it is
        {60, 40, 80, 60},  // beyond the right and bottom edges: clipped
        {-5, -5, 4, 3},    // beyond the top-left corner: clipped
        {70, 0, 90, 10},   // wholly outside: dropped
        {5, 5, 5, 9},      // empty: dropped
    };
    frame.moves = {
        {{0, 0}, {8, 8, 24, 24}},     // inside: as it is
        {{50, 0}, {60, 10, 76, 26}},  // source and destination beyond the right edge
        {{-4, 0}, {0, 30, 16, 40}},   // source beyond the left edge
        {{0, 0}, {64, 0, 80, 10}},    // destination wholly outside: dropped
    };
    auto& dup = open({frame});
    platform::FrameInfo info;
    std::string error;
    ASSERT_EQ(dup.acquire_next_frame(std::chrono::milliseconds(10), info, error), AcquireStatus::frame) << error;
    EXPECT_TRUE(info.image_updated);
    EXPECT_TRUE(info.has_metadata);

    auto dirty = dup.dirty_rects();
    ASSERT_TRUE(dirty);
    EXPECT_EQ(*dirty, (std::vector<RawRect>{{1, 2, 10, 12}, {60, 40, 64, 48}, {0, 0, 4, 3}}));

    auto moves = dup.move_rects();
    ASSERT_TRUE(moves);
    ASSERT_EQ(moves->size(), 3u);
    EXPECT_EQ((*moves)[0].destination, (RawRect{8, 8, 24, 24}));
    EXPECT_EQ((*moves)[0].source_x, 0);
    // Destination cut at x 64; the source (from 50) keeps its start.
    EXPECT_EQ((*moves)[1].destination, (RawRect{60, 10, 64, 26}));
    EXPECT_EQ((*moves)[1].source_x, 50);
    // A source beyond the left edge never shrinks what changed: the whole destination stays
    // and the source is taken inside the image.
    EXPECT_EQ((*moves)[2].destination, (RawRect{0, 30, 16, 40}));
    EXPECT_EQ((*moves)[2].source_x, 0);
    for (const auto& m : *moves) {
        const auto w = m.destination.right - m.destination.left, h = m.destination.bottom - m.destination.top;
        EXPECT_GT(w, 0);
        EXPECT_GT(h, 0);
        EXPECT_GE(m.source_x, 0);
        EXPECT_GE(m.source_y, 0);
        EXPECT_LE(m.source_x + w, static_cast<std::int32_t>(width));
        EXPECT_LE(m.source_y + h, static_cast<std::int32_t>(height));
    }
    dup.release_frame();
    EXPECT_EQ(fake_->frames_released, 1);
    EXPECT_EQ(fake_->out_of_order_calls, 0);
}

TEST_F(DxgiDuplicationTest, ManyRectanglesGrowTheBufferOnce) {
    Step frame;
    for (int i = 0; i < 300; ++i) frame.dirty.push_back({i % 60, i % 40, i % 60 + 4, i % 40 + 8});
    auto& dup = open({frame, frame});
    for (int round = 0; round < 2; ++round) {
        platform::FrameInfo info;
        std::string error;
        ASSERT_EQ(dup.acquire_next_frame(std::chrono::milliseconds(10), info, error), AcquireStatus::frame);
        auto dirty = dup.dirty_rects();
        ASSERT_TRUE(dirty);
        EXPECT_EQ(dirty->size(), 300u);
        dup.release_frame();
    }
}

TEST_F(DxgiDuplicationTest, ChangedRectanglesAndWholeImagesReachTheCpuPixelExact) {
    Step changed;
    changed.dirty = {{3, 4, 20, 9}, {40, 30, 64, 48}};
    Step pointer_only;
    pointer_only.presented = false;
    auto& dup = open({changed, changed, pointer_only});

    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "whole image" : "changed rectangles only");
        platform::FrameInfo info;
        std::string error;
        ASSERT_EQ(dup.acquire_next_frame(std::chrono::milliseconds(10), info, error), AcquireStatus::frame);
        const std::vector<PixelRect> rects{{3, 4, 20, 9}, {40, 30, 64, 48}};
        std::vector<platform::StagedRect> staged;
        auto copied = dup.copy_and_map(rects, whole, staged);
        ASSERT_TRUE(copied) << copied.error();
        ASSERT_EQ(staged.size(), rects.size());
        for (std::size_t i = 0; i < rects.size(); ++i) {
            const auto& r = rects[i];
            for (UINT y = r.top; y < r.bottom; ++y)
                for (UINT x = r.left; x < r.right; ++x) {
                    std::uint32_t seen;
                    std::memcpy(&seen, staged[i].data + (y - r.top) * staged[i].pitch + (x - r.left) * 4, 4);
                    ASSERT_EQ(seen, pixel(fake_->frames_acquired, x, y)) << "at " << x << "," << y;
                }
        }
        dup.unmap();
        dup.release_frame();
    }

    // Only the pointer moved: no new image.
    platform::FrameInfo info;
    std::string error;
    ASSERT_EQ(dup.acquire_next_frame(std::chrono::milliseconds(10), info, error), AcquireStatus::frame);
    EXPECT_FALSE(info.image_updated);
    EXPECT_FALSE(info.has_metadata);
}

TEST_F(DxgiDuplicationTest, MisuseIsRefusedNotPassedOn) {
    auto& dup = open({Step{}, Step{}});
    std::vector<platform::StagedRect> staged;
    const std::vector<PixelRect> inside{{0, 0, 8, 8}};
    EXPECT_FALSE(dup.copy_and_map(inside, false, staged));  // no frame held
    EXPECT_FALSE(dup.dirty_rects());

    platform::FrameInfo info;
    std::string error;
    ASSERT_EQ(dup.acquire_next_frame(std::chrono::milliseconds(10), info, error), AcquireStatus::frame);
    const std::vector<PixelRect> beyond{{0, 0, width + 1, 8}};
    auto refused = dup.copy_and_map(beyond, false, staged);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("not inside"), std::string::npos) << refused.error();
    // A second acquire without a release gives the held frame back first.
    ASSERT_EQ(dup.acquire_next_frame(std::chrono::milliseconds(10), info, error), AcquireStatus::frame) << error;
    dup.release_frame();
    dup.release_frame();  // twice is harmless
    EXPECT_EQ(fake_->frames_released, 2);
    EXPECT_EQ(fake_->out_of_order_calls, 0);
}

}  // namespace
}  // namespace pylk::win
