// A test build of pylk.exe links this in place of the system's desktop duplication, which
// wine does not implement: the first frame is the output's picture as GDI copies it (so a
// viewer sees the real desktop), and after it nothing changes. Everything around it, from the
// Direct3D device and the staging copy to the encoder, is the program's own.
#include "win/dxgi_duplication.h"
#include "win/test_duplication.h"

#include <windows.h>

#include <atomic>
#include <vector>

namespace pylk::win {
namespace {

class StillDuplication final : public testing::TestDuplication {
public:
    StillDuplication(ID3D11Device& device, const RECT& area) : device_(&device), area_(area) {}

    HRESULT make_texture() {
        device_->GetImmediateContext(&context_);
        return testing::make_desktop_texture(*device_.Get(), width(), height(), &image_);
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    void STDMETHODCALLTYPE GetDesc(DXGI_OUTDUPL_DESC* desc) override {
        *desc = {};
        desc->ModeDesc.Width = width();
        desc->ModeDesc.Height = height();
        desc->ModeDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        desc->Rotation = DXGI_MODE_ROTATION_IDENTITY;
    }

    HRESULT STDMETHODCALLTYPE AcquireNextFrame(UINT timeout_ms, DXGI_OUTDUPL_FRAME_INFO* info,
                                               IDXGIResource** resource) override {
        *resource = nullptr;
        if (holding_) return DXGI_ERROR_INVALID_CALL;
        if (delivered_) {
            ::Sleep(timeout_ms);
            return DXGI_ERROR_WAIT_TIMEOUT;
        }
        if (HRESULT hr = copy_screen(); FAILED(hr)) return hr;
        delivered_ = true;
        holding_ = true;
        *info = {};
        info->LastPresentTime.QuadPart = 1;
        info->AccumulatedFrames = 1;
        return image_->QueryInterface(__uuidof(IDXGIResource), reinterpret_cast<void**>(resource));
    }
    HRESULT STDMETHODCALLTYPE GetFrameDirtyRects(UINT, RECT*, UINT* required) override {
        *required = 0;
        return holding_ ? S_OK : DXGI_ERROR_INVALID_CALL;
    }
    HRESULT STDMETHODCALLTYPE GetFrameMoveRects(UINT, DXGI_OUTDUPL_MOVE_RECT*, UINT* required) override {
        *required = 0;
        return holding_ ? S_OK : DXGI_ERROR_INVALID_CALL;
    }
    HRESULT STDMETHODCALLTYPE ReleaseFrame() override {
        if (!holding_) return DXGI_ERROR_INVALID_CALL;
        holding_ = false;
        return S_OK;
    }

private:
    UINT width() const { return static_cast<UINT>(area_.right - area_.left); }
    UINT height() const { return static_cast<UINT>(area_.bottom - area_.top); }

    // The output's pixels through a top-down 32-bit DIB section, into the frame texture.
    HRESULT copy_screen() {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = static_cast<LONG>(width());
        info.bmiHeader.biHeight = -static_cast<LONG>(height());
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        HDC screen = ::GetDC(nullptr);
        HDC memory = ::CreateCompatibleDC(screen);
        void* bits = nullptr;
        HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        HRESULT result = E_FAIL;
        if (bitmap && memory) {
            HGDIOBJ old = ::SelectObject(memory, bitmap);
            if (::BitBlt(memory, 0, 0, static_cast<int>(width()), static_cast<int>(height()), screen, area_.left,
                         area_.top, SRCCOPY)) {
                ::GdiFlush();
                context_->UpdateSubresource(image_.Get(), 0, nullptr, bits, width() * 4, 0);
                result = S_OK;
            }
            ::SelectObject(memory, old);
        }
        if (bitmap) ::DeleteObject(bitmap);
        if (memory) ::DeleteDC(memory);
        ::ReleaseDC(nullptr, screen);
        return result;
    }

    ComPtr<ID3D11Device> device_;
    ComPtr<ID3D11DeviceContext> context_;
    ComPtr<ID3D11Texture2D> image_;
    RECT area_;
    bool delivered_ = false;
    bool holding_ = false;
    std::atomic<ULONG> references_{1};
};

}  // namespace

HRESULT duplicate_output(IDXGIOutput1& output, ID3D11Device& device, IDXGIOutputDuplication** duplication) {
    *duplication = nullptr;
    DXGI_OUTPUT_DESC desc{};
    if (HRESULT hr = output.GetDesc(&desc); FAILED(hr)) return hr;
    auto* still = new StillDuplication(device, desc.DesktopCoordinates);
    if (HRESULT hr = still->make_texture(); FAILED(hr)) {
        still->Release();
        return hr;
    }
    *duplication = still;
    return S_OK;
}

}  // namespace pylk::win
