#include "win/dxgi_duplication.h"

#include "common/win/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace pylk::win {
namespace {

platform::Rotation rotation_of(DXGI_MODE_ROTATION rotation) {
    switch (rotation) {
        case DXGI_MODE_ROTATION_IDENTITY:
            return platform::Rotation::identity;
        case DXGI_MODE_ROTATION_ROTATE90:
            return platform::Rotation::rotate90;
        case DXGI_MODE_ROTATION_ROTATE180:
            return platform::Rotation::rotate180;
        case DXGI_MODE_ROTATION_ROTATE270:
            return platform::Rotation::rotate270;
        default:
            return platform::Rotation::unspecified;
    }
}

// A rectangle of the system clipped to the image; empty ones are dropped.
std::optional<platform::RawRect> inside(const RECT& r, std::int32_t width, std::int32_t height) {
    platform::RawRect out{std::max<std::int32_t>(r.left, 0), std::max<std::int32_t>(r.top, 0),
                          std::min<std::int32_t>(r.right, width), std::min<std::int32_t>(r.bottom, height)};
    if (out.left >= out.right || out.top >= out.bottom) return std::nullopt;
    return out;
}

// Fills `buffer` through one of the Get*Rects calls, growing it once should the system
// still ask for more room. The number of bytes filled, or nothing.
template <class Item, class Call>
std::optional<UINT> fill_rects(std::vector<Item>& buffer, Call call) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        UINT required = 0;
        const UINT room = static_cast<UINT>(buffer.size() * sizeof(Item));
        const HRESULT hr = call(room, buffer.empty() ? nullptr : buffer.data(), &required);
        if (SUCCEEDED(hr)) return std::min(required, room);
        if (hr != DXGI_ERROR_MORE_DATA || required <= room) return std::nullopt;
        buffer.resize(required / sizeof(Item) + 1);
    }
    return std::nullopt;
}

}  // namespace

DxgiDuplication::DxgiDuplication(ComPtr<ID3D11Device> device, ComPtr<IDXGIOutputDuplication> duplication)
    : device_(std::move(device)), duplication_(std::move(duplication)) {
    device_->GetImmediateContext(&context_);
    DXGI_OUTDUPL_DESC desc{};
    duplication_->GetDesc(&desc);
    width_ = desc.ModeDesc.Width;
    height_ = desc.ModeDesc.Height;
    rotation_ = rotation_of(desc.Rotation);
}

DxgiDuplication::~DxgiDuplication() {
    unmap();
    release_frame();
}

platform::AcquireStatus DxgiDuplication::acquire_next_frame(std::chrono::milliseconds timeout,
                                                            platform::FrameInfo& info, std::string& error) {
    // A frame still held blocks the next one for good: give it back first.
    release_frame();
    const auto ms = std::clamp<long long>(timeout.count(), 0, std::numeric_limits<UINT>::max() - 1);
    DXGI_OUTDUPL_FRAME_INFO frame_info{};
    ComPtr<IDXGIResource> resource;
    const HRESULT hr = duplication_->AcquireNextFrame(static_cast<UINT>(ms), &frame_info, &resource);
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return platform::AcquireStatus::timeout;
    if (FAILED(hr)) {
        // Lost access (a mode switch, the secure desktop, a full-screen program), an invalid
        // call, a removed device: all need a new duplication.
        error = common::win::hresult_text(hr);
        return platform::AcquireStatus::interrupted;
    }
    holding_ = true;
    if (!resource) {
        error = "the frame came without an image";
        release_frame();
        return platform::AcquireStatus::interrupted;
    }
    if (const HRESULT as = resource.As(&frame_); FAILED(as)) {
        error = "the frame is no texture: " + common::win::hresult_text(as);
        release_frame();
        return platform::AcquireStatus::interrupted;
    }
    // Only the pointer moved when no new image was presented.
    info.image_updated = frame_info.LastPresentTime.QuadPart != 0;
    info.has_metadata = frame_info.TotalMetadataBufferSize > 0;
    // Either kind of rectangle fits in the frame's whole metadata: one call suffices.
    const std::size_t metadata = frame_info.TotalMetadataBufferSize;
    if (move_buffer_.size() < metadata / sizeof(DXGI_OUTDUPL_MOVE_RECT) + 1)
        move_buffer_.resize(metadata / sizeof(DXGI_OUTDUPL_MOVE_RECT) + 1);
    if (dirty_buffer_.size() < metadata / sizeof(RECT) + 1) dirty_buffer_.resize(metadata / sizeof(RECT) + 1);
    return platform::AcquireStatus::frame;
}

std::optional<std::vector<platform::MoveRect>> DxgiDuplication::move_rects() {
    if (!holding_) return std::nullopt;
    auto filled = fill_rects(move_buffer_, [&](UINT room, DXGI_OUTDUPL_MOVE_RECT* data, UINT* required) {
        return duplication_->GetFrameMoveRects(room, data, required);
    });
    if (!filled) return std::nullopt;
    const auto w = static_cast<std::int32_t>(width_), h = static_cast<std::int32_t>(height_);
    std::vector<platform::MoveRect> out;
    for (std::size_t i = 0; i < *filled / sizeof(DXGI_OUTDUPL_MOVE_RECT); ++i) {
        const auto& m = move_buffer_[i];
        // The destination is what changed: clipped to the image, never shrunk further. The
        // source moves with a clipped edge and stays inside the image.
        auto destination = inside(m.DestinationRect, w, h);
        if (!destination) continue;
        const std::int32_t span_x = destination->right - destination->left;
        const std::int32_t span_y = destination->bottom - destination->top;
        const std::int32_t source_x = m.SourcePoint.x + (destination->left - m.DestinationRect.left);
        const std::int32_t source_y = m.SourcePoint.y + (destination->top - m.DestinationRect.top);
        out.push_back({std::clamp(source_x, 0, w - span_x), std::clamp(source_y, 0, h - span_y), *destination});
    }
    return out;
}

std::optional<std::vector<platform::RawRect>> DxgiDuplication::dirty_rects() {
    if (!holding_) return std::nullopt;
    auto filled = fill_rects(dirty_buffer_, [&](UINT room, RECT* data, UINT* required) {
        return duplication_->GetFrameDirtyRects(room, data, required);
    });
    if (!filled) return std::nullopt;
    const auto w = static_cast<std::int32_t>(width_), h = static_cast<std::int32_t>(height_);
    std::vector<platform::RawRect> out;
    for (std::size_t i = 0; i < *filled / sizeof(RECT); ++i)
        if (auto r = inside(dirty_buffer_[i], w, h)) out.push_back(*r);
    return out;
}

common::Result<void> DxgiDuplication::make_staging() {
    D3D11_TEXTURE2D_DESC desc{};
    frame_->GetDesc(&desc);
    desc.Width = width_;
    desc.Height = height_;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.SampleDesc = {1, 0};
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    if (const HRESULT hr = device_->CreateTexture2D(&desc, nullptr, &staging_); FAILED(hr)) {
        staging_.Reset();
        return common::make_error("staging texture: " + common::win::hresult_text(hr));
    }
    return {};
}

common::Result<void> DxgiDuplication::copy_and_map(std::span<const platform::PixelRect> rects, bool whole,
                                                   std::vector<platform::StagedRect>& staged) {
    if (!holding_ || !frame_) return common::make_error("no frame is held");
    unmap();
    if (!staging_) {
        if (auto made = make_staging(); !made) return made;
    }
    for (const auto& r : rects)
        if (r.left >= r.right || r.top >= r.bottom || r.right > width_ || r.bottom > height_)
            return common::make_error(fmt::format("rectangle ({}, {}, {}, {}) is not inside the {}x{} image", r.left,
                                                  r.top, r.right, r.bottom, width_, height_));
    if (whole) {
        context_->CopyResource(staging_.Get(), frame_.Get());
    } else {
        // Only what changed crosses to the staging texture; the rest of it keeps older
        // pixels, which nobody reads.
        for (const auto& r : rects) {
            const D3D11_BOX box{r.left, r.top, 0, r.right, r.bottom, 1};
            context_->CopySubresourceRegion(staging_.Get(), 0, r.left, r.top, 0, frame_.Get(), 0, &box);
        }
    }
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (const HRESULT hr = context_->Map(staging_.Get(), 0, D3D11_MAP_READ, 0, &mapped); FAILED(hr))
        return common::make_error("mapping the staging texture: " + common::win::hresult_text(hr));
    mapped_ = true;
    staged.clear();
    const auto* base = static_cast<const std::uint8_t*>(mapped.pData);
    for (const auto& r : rects)
        staged.push_back(
            {base + static_cast<std::size_t>(r.top) * mapped.RowPitch + static_cast<std::size_t>(r.left) * 4,
             mapped.RowPitch});
    return {};
}

void DxgiDuplication::unmap() {
    if (!mapped_) return;
    context_->Unmap(staging_.Get(), 0);
    mapped_ = false;
}

void DxgiDuplication::release_frame() {
    if (!holding_) return;
    unmap();
    frame_.Reset();
    duplication_->ReleaseFrame();
    holding_ = false;
}

}  // namespace pylk::win
