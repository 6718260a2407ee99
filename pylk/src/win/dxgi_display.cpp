// The displays of a Windows desktop: DXGI's outputs, the display-settings modes of each,
// per-monitor DPI, and desktop duplication on the output's own adapter.
#include "platform/display.h"

#include "common/log.h"
#include "common/win/text.h"
#include "win/dxgi_duplication.h"

#include <windows.h>
#include <shellscalingapi.h>

namespace pylk::platform {
namespace {

using win::ComPtr;

// DEVMODEW as the display-settings calls take it: zeroed, its size set.
DEVMODEW fresh_mode() {
    DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    return mode;
}

DisplayMode mode_of(const DEVMODEW& m, std::uint64_t id) {
    return {m.dmPelsWidth, m.dmPelsHeight, m.dmBitsPerPel, m.dmDisplayFrequency, id};
}

Rotation rotation_of(DXGI_MODE_ROTATION rotation) {
    switch (rotation) {
        case DXGI_MODE_ROTATION_IDENTITY:
            return Rotation::identity;
        case DXGI_MODE_ROTATION_ROTATE90:
            return Rotation::rotate90;
        case DXGI_MODE_ROTATION_ROTATE180:
            return Rotation::rotate180;
        case DXGI_MODE_ROTATION_ROTATE270:
            return Rotation::rotate270;
        default:
            return Rotation::unspecified;
    }
}

// One DXGI output with its adapter, as enumerated.
struct Output {
    ComPtr<IDXGIAdapter1> adapter;
    ComPtr<IDXGIOutput> output;
    DXGI_OUTPUT_DESC desc{};
};

std::vector<Output> dxgi_outputs() {
    std::vector<Output> outputs;
    ComPtr<IDXGIFactory1> factory;
    if (FAILED(::CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory.GetAddressOf()))))
        return outputs;
    ComPtr<IDXGIAdapter1> adapter;
    for (UINT a = 0; factory->EnumAdapters1(a, &adapter) != DXGI_ERROR_NOT_FOUND; ++a) {
        ComPtr<IDXGIOutput> output;
        for (UINT o = 0; adapter->EnumOutputs(o, &output) != DXGI_ERROR_NOT_FOUND; ++o) {
            Output entry{adapter, output, {}};
            if (SUCCEEDED(output->GetDesc(&entry.desc))) outputs.push_back(std::move(entry));
            output.Reset();
        }
        adapter.Reset();
    }
    return outputs;
}

std::string device_name_of(const DXGI_OUTPUT_DESC& desc) {
    return common::win::narrow(std::wstring_view(desc.DeviceName, ::wcsnlen(desc.DeviceName, 32)));
}

std::optional<Output> output_named(const std::string& device_name) {
    for (auto& o : dxgi_outputs())
        if (device_name_of(o.desc) == device_name) return std::move(o);
    return std::nullopt;
}

class WindowsDisplaySystem final : public DisplaySystem {
public:
    bool make_dpi_aware() override {
        // Windows 10 1703 and later; looked up, so that an older system only says no.
        using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
        static const auto set_context = reinterpret_cast<SetContext>(reinterpret_cast<void*>(
            ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
        return set_context && set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    }

    std::vector<DisplayOutput> enumerate_outputs() override {
        std::vector<DisplayOutput> out;
        for (const auto& o : dxgi_outputs()) {
            const RECT& r = o.desc.DesktopCoordinates;
            DisplayOutput d;
            d.device_name = device_name_of(o.desc);
            d.left = r.left;
            d.top = r.top;
            d.right = r.right;
            d.bottom = r.bottom;
            d.attached = o.desc.AttachedToDesktop != FALSE;
            // The display at the desktop's origin is the primary one.
            d.primary = r.left == 0 && r.top == 0;
            d.rotation = rotation_of(o.desc.Rotation);
            out.push_back(std::move(d));
        }
        return out;
    }

    std::optional<double> effective_dpi(const DisplayOutput& output) override {
        auto o = output_named(output.device_name);
        if (!o) return std::nullopt;
        UINT x = 96, y = 96;
        if (FAILED(::GetDpiForMonitor(o->desc.Monitor, MDT_EFFECTIVE_DPI, &x, &y))) return std::nullopt;
        return static_cast<double>(x);
    }

    std::optional<DisplayMode> current_mode(const std::string& device_name) override {
        const std::wstring device = common::win::widen(device_name);
        DEVMODEW m = fresh_mode();
        if (!::EnumDisplaySettingsW(device.c_str(), ENUM_CURRENT_SETTINGS, &m)) return std::nullopt;
        return mode_of(m, ENUM_CURRENT_SETTINGS);
    }

    // A mode's id is its index in the system's list, so that change_mode can take the
    // complete record again as it was listed.
    std::vector<DisplayMode> modes(const std::string& device_name) override {
        const std::wstring device = common::win::widen(device_name);
        std::vector<DisplayMode> out;
        for (DWORD i = 0;; ++i) {
            DEVMODEW m = fresh_mode();
            if (!::EnumDisplaySettingsW(device.c_str(), i, &m)) break;
            out.push_back(mode_of(m, i));
        }
        return out;
    }

    int change_mode(const std::string& device_name, const DisplayMode& mode) override {
        const std::wstring device = common::win::widen(device_name);
        DEVMODEW m = fresh_mode();
        if (mode.id > 0xffffffffu || !::EnumDisplaySettingsW(device.c_str(), static_cast<DWORD>(mode.id), &m) ||
            m.dmPelsWidth != mode.width || m.dmPelsHeight != mode.height)
            return mode_change_bad_mode;
        m.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
        // Asked first without switching, so that a mode the display refuses never blanks it;
        // CDS_FULLSCREEN keeps the switch to this session, the registry unchanged.
        const LONG tested = ::ChangeDisplaySettingsExW(device.c_str(), &m, nullptr, CDS_TEST, nullptr);
        if (tested != DISP_CHANGE_SUCCESSFUL) return static_cast<int>(tested);
        return static_cast<int>(::ChangeDisplaySettingsExW(device.c_str(), &m, nullptr, CDS_FULLSCREEN, nullptr));
    }

    // Each attach opens a new desktop handle; the one the thread sat on before is closed
    // once the thread has left it.
    void attach_to_input_desktop() override {
        thread_local HDESK attached = nullptr;
        HDESK input = ::OpenInputDesktop(0, FALSE, GENERIC_ALL);
        if (!input) return;
        if (!::SetThreadDesktop(input)) {
            ::CloseDesktop(input);
            return;
        }
        if (attached) ::CloseDesktop(attached);
        attached = input;
    }

    common::Result<std::unique_ptr<Duplication>> duplicate(const DisplayOutput& output) override {
        auto o = output_named(output.device_name);
        if (!o) return common::make_error("no display attached to the desktop");
        ComPtr<ID3D11Device> device;
        ComPtr<ID3D11DeviceContext> context;
        const HRESULT created =
            ::D3D11CreateDevice(o->adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                nullptr, 0, D3D11_SDK_VERSION, &device, nullptr, &context);
        if (FAILED(created)) return common::make_error("D3D11CreateDevice: " + common::win::hresult_text(created));
        if (!device) return common::make_error("no D3D11 device");
        if (!context) return common::make_error("no context");
        ComPtr<IDXGIOutput1> output1;
        if (const HRESULT hr = o->output.As(&output1); FAILED(hr))
            return common::make_error(common::win::hresult_text(hr));
        ComPtr<IDXGIOutputDuplication> duplication;
        if (const HRESULT hr = win::duplicate_output(*output1.Get(), *device.Get(), &duplication); FAILED(hr))
            return common::make_error("DuplicateOutput: " + common::win::hresult_text(hr) +
                                      " (capture needs an interactive desktop session; under Remote Desktop, a "
                                      "session that stays connected)");
        return std::unique_ptr<Duplication>(std::make_unique<win::DxgiDuplication>(device, duplication));
    }
};

}  // namespace

DisplaySystem& display_system() {
    static WindowsDisplaySystem system;
    return system;
}

}  // namespace pylk::platform
