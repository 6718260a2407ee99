#include "win/dxgi_duplication.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace pylk::win {
namespace {

platform::Rotation rotation_of(DXGI_MODE_ROTATION rotation) {
    switch (rotation) {
        case DXGI_MODE_ROTATION_IDENTITY: return platform::Rotation::identity;
        case DXGI_MODE_ROTATION_ROTATE90: return platform::Rotation::rotate90;
        case DXGI_MODE_ROTATION_ROTATE180: return platform::Rotation::rotate180;
        case DXGI_MODE_ROTATION_ROTATE270: return platform::Rotation::rotate270;
        default: return platform::Rotation::unspecified;
    }
}

// A rectangle of the system clipped to the image; empty ones are dropped.
std::optional<platform::RawRect> inside(const RECT& r, std::int32_t width, std::int32_t height) {
    platform::RawRect out{std::max<std::int32_t>(r.left, 0), std::max<std::int32_t>(r.top, 0),
                          std::min<std::int32_t>(r.right, width), std::min<std::int32_t>(r.bottom, height)};
    if (out.left >= out.right || out.top >= out.bottom) return std::nullopt;
    return out;
}

// Fills `buffer` through one of the Get*Rects calls, growing it once when the system asks
// for more room. The number of bytes filled, or nothing.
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

std::string describe_hresult(HRESULT hr) {
    const char* what = nullptr;
    switch (hr) {
        case DXGI_ERROR_ACCESS_LOST: what = "access lost"; break;
        case DXGI_ERROR_INVALID_CALL: what = "invalid call"; break;
        case DXGI_ERROR_WAIT_TIMEOUT: what = "wait timeout"; break;
        case DXGI_ERROR_DEVICE_REMOVED: what = "device removed"; break;
        case DXGI_ERROR_DEVICE_RESET: what = "device reset"; break;
        case DXGI_ERROR_UNSUPPORTED: what = "unsupported"; break;
        case DXGI_ERROR_NOT_CURRENTLY_AVAILABLE: what = "not currently available"; break;
        case DXGI_ERROR_SESSION_DISCONNECTED: what = "session disconnected"; break;
        case E_ACCESSDENIED: what = "access denied"; break;
        case E_NOTIMPL: what = "not implemented"; break;
        case E_OUTOFMEMORY: what = "out of memory"; break;
        case E_INVALIDARG: what = "invalid argument"; break;
        default: break;
    }
    const auto code = static_cast<unsigned long>(hr);
    return what ? fmt::format("{} (0x{:08x})", what, code) : fmt::format("HRESULT 0x{:08x}", code);
}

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
        error = describe_hresult(hr);
        return platform::AcquireStatus::interrupted;
    }
    holding_ = true;
    if (!resource) {
        error = "the frame came without an image";
        release_frame();
        return platform::AcquireStatus::interrupted;
    }
    if (const HRESULT as = resource.As(&frame_); FAILED(as)) {
        error = "the frame is no texture: " + describe_hresult(as);
        release_frame();
        return platform::AcquireStatus::interrupted;
    }
    // Only the pointer moved when no new image was presented.
    info.image_updated = frame_info.LastPresentTime.QuadPart != 0;
    info.has_metadata = frame_info.TotalMetadataBufferSize > 0;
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
        // Both ends lie inside the image: the destination is clipped to the image and to
        // where a source inside the image can land, and the source moves with it.
        const std::int32_t dx = m.DestinationRect.left - m.SourcePoint.x;
        const std::int32_t dy = m.DestinationRect.top - m.SourcePoint.y;
        const RECT reachable{std::max<LONG>(m.DestinationRect.left, dx), std::max<LONG>(m.DestinationRect.top, dy),
                             std::min<LONG>(m.DestinationRect.right, w + dx),
                             std::min<LONG>(m.DestinationRect.bottom, h + dy)};
        auto destination = inside(reachable, w, h);
        if (!destination) continue;
        out.push_back({destination->left - dx, destination->top - dy, *destination});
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
        return common::make_error("staging texture: " + describe_hresult(hr));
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
        return common::make_error("mapping the staging texture: " + describe_hresult(hr));
    mapped_ = true;
    staged.clear();
    const auto* base = static_cast<const std::uint8_t*>(mapped.pData);
    for (const auto& r : rects)
        staged.push_back({base + static_cast<std::size_t>(r.top) * mapped.RowPitch + static_cast<std::size_t>(r.left) * 4,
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
