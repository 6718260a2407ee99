// The desktop's cursor on Windows: which cursor shows (GetCursorInfo) and its pictures
// (GetIconInfo, the mask and colour bitmaps read as 32-bit top-down pixels).
#include "platform/cursor.h"

#include <windows.h>

namespace pylk::platform {
namespace {

// A bitmap of the cursor as 32-bit top-down B, G, R, A pixels, in the size the system
// reports for it (a monochrome cursor's mask is twice as high: the AND and the XOR half).
std::optional<CursorBitmap> read_bitmap(HDC dc, HBITMAP bitmap) {
    BITMAP info{};
    if (!::GetObjectW(bitmap, sizeof info, &info) || info.bmWidth <= 0 || info.bmHeight <= 0) return std::nullopt;
    CursorBitmap out;
    out.width = info.bmWidth;
    out.height = info.bmHeight;
    BITMAPINFO request{};
    request.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    request.bmiHeader.biWidth = info.bmWidth;
    request.bmiHeader.biHeight = -info.bmHeight;  // top-down
    request.bmiHeader.biPlanes = 1;
    request.bmiHeader.biBitCount = 32;
    request.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(info.bmWidth) * info.bmHeight * 4);
    const int lines =
        ::GetDIBits(dc, bitmap, 0, static_cast<UINT>(info.bmHeight), pixels.data(), &request, DIB_RGB_COLORS);
    if (lines == info.bmHeight) out.pixels = std::move(pixels);
    return out;
}

class WindowsCursorSource final : public CursorSource {
public:
    std::optional<CursorState> current() override {
        CURSORINFO info{};
        info.cbSize = sizeof info;
        if (!::GetCursorInfo(&info)) return std::nullopt;
        return CursorState{reinterpret_cast<std::uint64_t>(info.hCursor), (info.flags & CURSOR_SHOWING) != 0};
    }

    std::optional<CursorIcon> icon(std::uint64_t handle) override {
        ICONINFO info{};
        if (!handle || !::GetIconInfo(reinterpret_cast<HICON>(handle), &info)) return std::nullopt;
        CursorIcon icon;
        icon.hotspot_x = info.xHotspot;
        icon.hotspot_y = info.yHotspot;
        HDC dc = ::GetDC(nullptr);
        if (info.hbmMask) icon.mask = read_bitmap(dc, info.hbmMask);
        if (info.hbmColor) icon.color = read_bitmap(dc, info.hbmColor);
        ::ReleaseDC(nullptr, dc);
        // GetIconInfo hands out copies: ours to delete.
        if (info.hbmMask) ::DeleteObject(info.hbmMask);
        if (info.hbmColor) ::DeleteObject(info.hbmColor);
        return icon;
    }
};

}  // namespace

std::unique_ptr<CursorSource> create_cursor_source() { return std::make_unique<WindowsCursorSource>(); }

}  // namespace pylk::platform
