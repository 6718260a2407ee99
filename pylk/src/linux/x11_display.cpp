#include "linux/x11_display.h"

#include "common/log.h"
#include "linux/x11_connection.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <sstream>

namespace pylk::x11 {
namespace {

template <class T, auto Free>
struct XPtr {
    struct Deleter {
        void operator()(T* p) const {
            if (p) Free(p);
        }
    };
    using type = std::unique_ptr<T, Deleter>;
};
using ScreenResources = XPtr<XRRScreenResources, XRRFreeScreenResources>::type;
using OutputInfo = XPtr<XRROutputInfo, XRRFreeOutputInfo>::type;
using CrtcInfo = XPtr<XRRCrtcInfo, XRRFreeCrtcInfo>::type;
using Monitors = XPtr<XRRMonitorInfo, XRRFreeMonitors>::type;

platform::Rotation rotation_of(Rotation r) {
    switch (r & 0xf) {
        case RR_Rotate_0:
            return platform::Rotation::identity;
        case RR_Rotate_90:
            return platform::Rotation::rotate90;
        case RR_Rotate_180:
            return platform::Rotation::rotate180;
        case RR_Rotate_270:
            return platform::Rotation::rotate270;
        default:
            return platform::Rotation::unspecified;
    }
}

std::string atom_name(Display* dpy, Atom atom) {
    char* name = atom ? XGetAtomName(dpy, atom) : nullptr;
    std::string result = name ? name : "";
    if (name) XFree(name);
    return result;
}

// Bits per pixel of the root window's depth (32 for depth 24).
std::uint32_t root_bits_per_pixel(Display* dpy) {
    const int depth = DefaultDepth(dpy, DefaultScreen(dpy));
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(dpy, &count);
    std::uint32_t bpp = static_cast<std::uint32_t>(depth);
    for (int i = 0; i < count; ++i)
        if (formats[i].depth == depth) bpp = static_cast<std::uint32_t>(formats[i].bits_per_pixel);
    if (formats) XFree(formats);
    return bpp;
}

std::uint32_t refresh_hz(const XRRModeInfo& m) {
    double lines = m.vTotal;
    if (m.modeFlags & RR_DoubleScan) lines *= 2;
    if (m.modeFlags & RR_Interlace) lines /= 2;
    if (m.hTotal == 0 || lines == 0) return 0;
    return static_cast<std::uint32_t>(std::lround(static_cast<double>(m.dotClock) / (m.hTotal * lines)));
}

class X11DisplaySystem final : public platform::DisplaySystem {
public:
    explicit X11DisplaySystem(std::optional<std::string> name) : name_(std::move(name)) {}

    // X clients always work in physical pixels; there is nothing to switch on.
    bool make_dpi_aware() override { return true; }

    std::vector<platform::DisplayOutput> enumerate_outputs() override {
        auto connection = connect();
        if (!connection) return {};
        Display* dpy = connection->display();
        ErrorTrap trap(dpy);
        const Window root = DefaultRootWindow(dpy);
        std::vector<platform::DisplayOutput> outputs;
        int event_base, error_base;
        if (!XRRQueryExtension(dpy, &event_base, &error_base)) {
            // Without RandR the screen is the one display.
            platform::DisplayOutput o;
            o.device_name = "screen";
            o.right = DisplayWidth(dpy, DefaultScreen(dpy));
            o.bottom = DisplayHeight(dpy, DefaultScreen(dpy));
            o.primary = true;
            outputs.push_back(o);
            return outputs;
        }
        int count = 0;
        Monitors monitors(XRRGetMonitors(dpy, root, True, &count));
        ScreenResources resources(XRRGetScreenResourcesCurrent(dpy, root));
        bool any_primary = false;
        for (int i = 0; monitors && i < count; ++i) {
            const XRRMonitorInfo& m = monitors.get()[i];
            platform::DisplayOutput o;
            o.device_name = atom_name(dpy, m.name);
            o.left = m.x;
            o.top = m.y;
            o.right = m.x + m.width;
            o.bottom = m.y + m.height;
            o.primary = m.primary;
            any_primary = any_primary || m.primary;
            if (resources && m.noutput > 0) {
                OutputInfo info(XRRGetOutputInfo(dpy, resources.get(), m.outputs[0]));
                if (info && info->crtc) {
                    CrtcInfo crtc(XRRGetCrtcInfo(dpy, resources.get(), info->crtc));
                    if (crtc) o.rotation = rotation_of(crtc->rotation);
                }
            }
            outputs.push_back(o);
        }
        // Without a primary monitor the one at the desktop origin is the main display.
        if (!any_primary)
            for (auto& o : outputs) o.primary = o.left == 0 && o.top == 0;
        if (trap.sync()) outputs.clear();
        return outputs;
    }

    std::optional<double> effective_dpi(const platform::DisplayOutput&) override {
        auto connection = connect();
        if (!connection) return std::nullopt;
        Display* dpy = connection->display();
        // Read afresh: Xlib's copy of the resources is the one from connection time.
        Atom type;
        int format;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        ErrorTrap trap(dpy);
        const int status = XGetWindowProperty(dpy, DefaultRootWindow(dpy), XA_RESOURCE_MANAGER, 0, 1 << 20, False,
                                              XA_STRING, &type, &format, &items, &after, &data);
        std::string resources;
        if (status == Success && data && format == 8) resources.assign(reinterpret_cast<char*>(data), items);
        if (data) XFree(data);
        if (trap.sync()) return std::nullopt;
        return xft_dpi(resources).value_or(96.0);
    }

    std::optional<platform::DisplayMode> current_mode(const std::string& device_name) override {
        Target t = find_output(device_name);
        if (!t.output) return std::nullopt;
        Display* dpy = t.connection->display();
        ErrorTrap trap(dpy);
        OutputInfo info(XRRGetOutputInfo(dpy, t.resources.get(), t.output));
        if (!info || !info->crtc) return std::nullopt;
        CrtcInfo crtc(XRRGetCrtcInfo(dpy, t.resources.get(), info->crtc));
        if (!crtc || !crtc->mode) return std::nullopt;
        return mode_of(t, crtc->mode);
    }

    std::vector<platform::DisplayMode> modes(const std::string& device_name) override {
        std::vector<platform::DisplayMode> result;
        Target t = find_output(device_name);
        if (!t.output) return result;
        ErrorTrap trap(t.connection->display());
        OutputInfo info(XRRGetOutputInfo(t.connection->display(), t.resources.get(), t.output));
        for (int i = 0; info && i < info->nmode; ++i)
            if (auto m = mode_of(t, info->modes[i])) result.push_back(*m);
        return result;
    }

    int change_mode(const std::string& device_name, const platform::DisplayMode& mode) override {
        auto log = common::log::get("pylk::win::screen");
        Target t = find_output(device_name);
        if (!t.output) return platform::mode_change_bad_mode;
        const RROutput output = t.output;
        const auto& resources = t.resources;
        Display* dpy = t.connection->display();
        const Window root = DefaultRootWindow(dpy);
        ErrorTrap trap(dpy);
        OutputInfo info(XRRGetOutputInfo(dpy, resources.get(), output));
        if (!info || !info->crtc) return platform::mode_change_failed;
        const bool offered = std::find(info->modes, info->modes + info->nmode, mode.id) != info->modes + info->nmode;
        if (!offered) return platform::mode_change_bad_mode;
        CrtcInfo crtc(XRRGetCrtcInfo(dpy, resources.get(), info->crtc));
        if (!crtc) return platform::mode_change_failed;

        // The screen must hold every CRTC: grow it before, shrink it after.
        int new_width = 0, new_height = 0;
        for (int i = 0; i < resources->ncrtc; ++i) {
            RRCrtc id = resources->crtcs[i];
            CrtcInfo c(XRRGetCrtcInfo(dpy, resources.get(), id));
            if (!c || !c->mode) continue;
            const int w = id == info->crtc ? static_cast<int>(mode.width) : static_cast<int>(c->width);
            const int h = id == info->crtc ? static_cast<int>(mode.height) : static_cast<int>(c->height);
            new_width = std::max(new_width, c->x + w);
            new_height = std::max(new_height, c->y + h);
        }
        int min_w, min_h, max_w, max_h;
        if (XRRGetScreenSizeRange(dpy, root, &min_w, &min_h, &max_w, &max_h) &&
            (new_width > max_w || new_height > max_h || new_width < min_w || new_height < min_h)) {
            log->warn("{}x{} does not fit the X screen (at most {}x{})", mode.width, mode.height, max_w, max_h);
            return platform::mode_change_bad_mode;
        }
        const int screen = DefaultScreen(dpy);
        const int old_width = DisplayWidth(dpy, screen), old_height = DisplayHeight(dpy, screen);
        auto millimetres = [](int pixels, int old_pixels, int old_mm) {
            return old_pixels > 0 && old_mm > 0 ? static_cast<int>(std::lround(double(pixels) * old_mm / old_pixels))
                                                : static_cast<int>(std::lround(pixels * 25.4 / 96));
        };
        auto set_screen = [&](int w, int h) {
            XRRSetScreenSize(dpy, root, w, h, millimetres(w, old_width, DisplayWidthMM(dpy, screen)),
                             millimetres(h, old_height, DisplayHeightMM(dpy, screen)));
        };

        XGrabServer(dpy);
        if (new_width > old_width || new_height > old_height)
            set_screen(std::max(new_width, old_width), std::max(new_height, old_height));
        Status status = XRRSetCrtcConfig(dpy, resources.get(), info->crtc, CurrentTime, crtc->x, crtc->y,
                                         static_cast<RRMode>(mode.id), crtc->rotation, crtc->outputs, crtc->noutput);
        if (status == RRSetConfigSuccess && (new_width != old_width || new_height != old_height))
            set_screen(new_width, new_height);
        XUngrabServer(dpy);
        auto error = trap.sync();
        if (status != RRSetConfigSuccess || error || t.connection->lost()) {
            log->warn("switching {} to {}x{} failed: {}", device_name, mode.width, mode.height,
                      error ? *error : "RRSetCrtcConfig status " + std::to_string(status));
            return platform::mode_change_failed;
        }
        return platform::mode_change_successful;
    }

    common::Result<std::unique_ptr<platform::Duplication>> duplicate(const platform::DisplayOutput& output) override {
        return open_duplication(name_, output);
    }

private:
    // A connection of its own for every call: Xlib cannot safely hand a connection that
    // broke in one thread to another, and a call or two per second costs nothing.
    std::unique_ptr<Connection> connect() {
        auto opened = Connection::open(name_);
        if (!opened) {
            common::log::get("pylk::win")->debug("{}", opened.error());
            return nullptr;
        }
        hold_server_open();
        return std::move(opened.value());
    }

    // An X server started without -noreset resets when its last client leaves, and a
    // connection opened during that reset is refused. Our short connections alone
    // would make this server empty between two calls, so one idle connection stays
    // open while the server lives; a lost one is replaced at the next call.
    void hold_server_open() {
        std::lock_guard lock(idle_mutex_);
        if (idle_) {
            // Reading is what notices a server that went away; drop what arrived
            // (only events every client gets, such as MappingNotify).
            Display* dpy = idle_->display();
            while (!idle_->lost() && XPending(dpy) > 0) {
                XEvent event;
                XNextEvent(dpy, &event);
            }
            if (!idle_->lost()) return;
            idle_.reset();
        }
        if (auto opened = Connection::open(name_)) idle_ = std::move(opened.value());
    }

    struct Target {
        std::unique_ptr<Connection> connection;
        ScreenResources resources;
        RROutput output = None;
    };

    // The first output of the monitor called `device_name`.
    Target find_output(const std::string& device_name) {
        Target t;
        t.connection = connect();
        if (!t.connection) return t;
        Display* dpy = t.connection->display();
        int event_base, error_base;
        if (!XRRQueryExtension(dpy, &event_base, &error_base)) return t;
        ErrorTrap trap(dpy);
        const Window root = DefaultRootWindow(dpy);
        t.resources.reset(XRRGetScreenResourcesCurrent(dpy, root));
        if (!t.resources) return t;
        int count = 0;
        Monitors monitors(XRRGetMonitors(dpy, root, True, &count));
        for (int i = 0; monitors && i < count; ++i) {
            const XRRMonitorInfo& m = monitors.get()[i];
            if (m.noutput > 0 && atom_name(dpy, m.name) == device_name) {
                t.output = m.outputs[0];
                break;
            }
        }
        return t;
    }

    static std::optional<platform::DisplayMode> mode_of(const Target& t, RRMode id) {
        for (int i = 0; i < t.resources->nmode; ++i) {
            const XRRModeInfo& m = t.resources->modes[i];
            if (m.id != id) continue;
            platform::DisplayMode mode;
            mode.width = m.width;
            mode.height = m.height;
            mode.bits_per_pixel = root_bits_per_pixel(t.connection->display());
            mode.frequency = refresh_hz(m);
            mode.id = m.id;
            return mode;
        }
        return std::nullopt;
    }

    std::optional<std::string> name_;
    std::mutex idle_mutex_;
    std::unique_ptr<Connection> idle_;
};

}  // namespace

std::optional<double> xft_dpi(const std::string& resources) {
    std::istringstream lines(resources);
    std::string line;
    std::optional<double> dpi;
    while (std::getline(lines, line)) {
        constexpr std::string_view key = "Xft.dpi:";
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string_view value = std::string_view(line).substr(key.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        double v = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (ec == std::errc() && v > 0 && std::isfinite(v)) dpi = v;  // the last one wins, as in Xrm
    }
    return dpi;
}

std::unique_ptr<platform::DisplaySystem> make_display_system(std::optional<std::string> display_name) {
    return std::make_unique<X11DisplaySystem>(std::move(display_name));
}

}  // namespace pylk::x11

namespace pylk::platform {

DisplaySystem& display_system() {
    // Never destroyed: threads that still list displays while the process exits use it.
    static DisplaySystem* system = x11::make_display_system(std::nullopt).release();
    return *system;
}

}  // namespace pylk::platform
