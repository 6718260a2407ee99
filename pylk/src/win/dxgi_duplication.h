// Desktop duplication through DXGI: the frames an IDXGIOutputDuplication hands out, with
// their move and dirty rectangles, copied into one reused staging texture for the CPU.
#pragma once

#include "platform/duplication.h"

#include <d3d11.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <cstdint>
#include <vector>

namespace pylk::win {

using Microsoft::WRL::ComPtr;

class DxgiDuplication final : public platform::Duplication {
public:
    // `duplication` was opened on an output of the adapter `device` belongs to.
    DxgiDuplication(ComPtr<ID3D11Device> device, ComPtr<IDXGIOutputDuplication> duplication);
    ~DxgiDuplication() override;

    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    platform::Rotation rotation() const override { return rotation_; }

    platform::AcquireStatus acquire_next_frame(std::chrono::milliseconds timeout, platform::FrameInfo& info,
                                               std::string& error) override;
    std::optional<std::vector<platform::MoveRect>> move_rects() override;
    std::optional<std::vector<platform::RawRect>> dirty_rects() override;
    common::Result<void> copy_and_map(std::span<const platform::PixelRect> rects, bool whole,
                                      std::vector<platform::StagedRect>& staged) override;
    void unmap() override;
    void release_frame() override;

private:
    common::Result<void> make_staging();

    ComPtr<ID3D11Device> device_;
    ComPtr<ID3D11DeviceContext> context_;
    ComPtr<IDXGIOutputDuplication> duplication_;
    ComPtr<ID3D11Texture2D> frame_;    // the held desktop image, until release_frame
    ComPtr<ID3D11Texture2D> staging_;  // made once, reused for every copy
    bool holding_ = false;
    bool mapped_ = false;
    std::uint32_t width_ = 0, height_ = 0;
    platform::Rotation rotation_ = platform::Rotation::unspecified;
    // The buffers GetFrameMoveRects and GetFrameDirtyRects fill; sized from each frame's
    // metadata, they grow to the largest frame seen and stay.
    std::vector<DXGI_OUTDUPL_MOVE_RECT> move_buffer_;
    std::vector<RECT> dirty_buffer_;
};

// IDXGIOutput1::DuplicateOutput. It has a file of its own so that a test build of the
// program can link a duplication of its own in its place where the system has none (wine).
HRESULT duplicate_output(IDXGIOutput1& output, ID3D11Device& device, IDXGIOutputDuplication** duplication);

}  // namespace pylk::win
