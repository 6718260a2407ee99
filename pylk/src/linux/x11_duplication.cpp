// Duplication of one monitor of an X screen. XDamage on the root window says which
// rectangles changed (one notification until the damage is taken, so a burst of
// drawing costs one wake-up); MIT-SHM's XShmGetImage has the X server write the rows
// of those rectangles into one of two shared-memory segments that each hold a whole
// image of the monitor, in place, with no copy through the socket. The segments take
// turns: the one just written is the picture the frame loop converts from, while the
// next frame goes into the other, together with the rows that one missed. pylk itself
// copies no pixel. While nothing changes the thread sleeps in poll: no polling copies.
#include "common/log.h"
#include "linux/x11_connection.h"
#include "linux/x11_display.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <fmt/format.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace pylk::x11 {
namespace {

using Clock = std::chrono::steady_clock;

class X11Duplication final : public platform::Duplication {
public:
    X11Duplication(std::unique_ptr<Connection> connection, const platform::DisplayOutput& output)
        : connection_(std::move(connection)),
          dpy_(connection_->display()),
          root_(DefaultRootWindow(dpy_)),
          x_(output.left),
          y_(output.top),
          width_(static_cast<std::uint32_t>(output.width())),
          height_(static_cast<std::uint32_t>(output.height())),
          rotation_(output.rotation) {}

    ~X11Duplication() override {
        if (!connection_->lost()) {
            ErrorTrap trap(dpy_);
            if (damage_) XDamageDestroy(dpy_, damage_);
            if (region_) XFixesDestroyRegion(dpy_, region_);
            for (auto& segment : segments_)
                if (segment.attached) XShmDetach(dpy_, &segment.info);
            trap.sync();
        }
        // The segment itself goes once the last holder of the kept image lets go.
    }

    common::Result<void> init() {
        int event_base, error_base, major, minor;
        if (!XDamageQueryExtension(dpy_, &damage_event_, &error_base))
            return common::make_error("the X server lacks the DAMAGE extension");
        if (!XFixesQueryExtension(dpy_, &event_base, &error_base) || !XFixesQueryVersion(dpy_, &major, &minor) ||
            major < 2)
            return common::make_error("the X server lacks XFIXES 2");
        const int screen = DefaultScreen(dpy_);
        screen_width_ = DisplayWidth(dpy_, screen);
        screen_height_ = DisplayHeight(dpy_, screen);
        if (width_ == 0 || height_ == 0 || x_ < 0 || y_ < 0 || x_ + static_cast<int>(width_) > screen_width_ ||
            y_ + static_cast<int>(height_) > screen_height_)
            return common::make_error(fmt::format("the display {}x{} at ({}, {}) lies outside the X screen {}x{}",
                                                  width_, height_, x_, y_, screen_width_, screen_height_));
        Visual* visual = DefaultVisual(dpy_, screen);
        const int depth = DefaultDepth(dpy_, screen);
        if ((depth != 24 && depth != 32) || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 ||
            visual->blue_mask != 0xff)
            return common::make_error(fmt::format("the X screen's pixel format (depth {}) is not BGRA", depth));

        ErrorTrap trap(dpy_);
        damage_ = XDamageCreate(dpy_, root_, XDamageReportNonEmpty);
        region_ = XFixesCreateRegion(dpy_, nullptr, 0);
        if (XRRQueryExtension(dpy_, &randr_event_, &error_base)) {
            has_randr_ = true;
            XRRSelectInput(dpy_, root_, RRScreenChangeNotifyMask);
        }
        XSelectInput(dpy_, root_, StructureNotifyMask);
        if (auto error = trap.sync()) return common::make_error("XDamageCreate: " + *error);
        // A new damage object reports the whole window at once. The first image is
        // copied whole anyway: drop that report, so the first frame is not copied twice.
        drop_damage_events();
        XDamageSubtract(dpy_, damage_, None, None);
        if (auto error = trap.sync()) return common::make_error("XDamageSubtract: " + *error);
        init_image(visual, depth);
        return {};
    }

    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    platform::Rotation rotation() const override { return rotation_; }

    platform::AcquireStatus acquire_next_frame(std::chrono::milliseconds timeout, platform::FrameInfo& info,
                                               std::string& error) override {
        if (first_) {
            // A new duplication starts with the current image, as a frame without rectangles.
            first_ = false;
            info = {true, false};
            return platform::AcquireStatus::frame;
        }
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            bool damaged = false;
            while (!connection_->lost() && XPending(dpy_) > 0) {
                XEvent event;
                XNextEvent(dpy_, &event);
                if (event.type == damage_event_ + XDamageNotify) {
                    damaged = true;
                } else if (has_randr_ && event.type == randr_event_ + RRScreenChangeNotify) {
                    XRRUpdateConfiguration(&event);
                    screen_changed_ = screen_changed_ || screen_size_changed();
                } else if (event.type == ConfigureNotify && event.xconfigure.window == root_) {
                    XRRUpdateConfiguration(&event);
                    screen_changed_ = screen_changed_ || screen_size_changed();
                }
            }
            if (connection_->lost()) {
                error = fmt::format("lost the connection to the X server {}", connection_->name());
                return platform::AcquireStatus::interrupted;
            }
            if (screen_changed_) {
                error = fmt::format("the X screen changed to {}x{}", DisplayWidth(dpy_, DefaultScreen(dpy_)),
                                    DisplayHeight(dpy_, DefaultScreen(dpy_)));
                return platform::AcquireStatus::interrupted;
            }
            if (damaged) {
                // Take the damage so far; drawing after this raises a new notification.
                XDamageSubtract(dpy_, damage_, None, region_);
                info = {true, true};
                return platform::AcquireStatus::frame;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return platform::AcquireStatus::timeout;
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno != EINTR) {
                error = fmt::format("poll: {}", std::strerror(errno));
                return platform::AcquireStatus::interrupted;
            }
        }
    }

    std::optional<std::vector<platform::MoveRect>> move_rects() override {
        return std::vector<platform::MoveRect>{};  // X reports no moves, only damage
    }

    std::optional<std::vector<platform::RawRect>> dirty_rects() override {
        if (connection_->lost()) return std::nullopt;
        ErrorTrap trap(dpy_);
        int count = 0;
        XRectangle* rects = XFixesFetchRegion(dpy_, region_, &count);
        if (!rects || trap.error()) {
            if (rects) XFree(rects);
            return std::nullopt;
        }
        std::vector<platform::RawRect> result;
        result.reserve(static_cast<std::size_t>(count));
        const int right = x_ + static_cast<int>(width_), bottom = y_ + static_cast<int>(height_);
        for (int i = 0; i < count; ++i) {
            const XRectangle& r = rects[i];
            // Only this monitor's part of the screen.
            if (r.x >= right || r.y >= bottom || r.x + r.width <= x_ || r.y + r.height <= y_) continue;
            result.push_back({r.x - x_, r.y - y_, r.x + r.width - x_, r.y + r.height - y_});
        }
        XFree(rects);
        return result;
    }

    // For a connection without shared memory (keeps_image() is false); with it, the
    // staging memory is a kept image, and staging here would overwrite it.
    common::Result<void> copy_and_map(std::span<const platform::PixelRect> rects, bool whole,
                                      std::vector<platform::StagedRect>& staged) override {
        staged.clear();
        const std::size_t capacity = static_cast<std::size_t>(width_) * height_ * 4;
        // Each rectangle goes to its own place in the staging memory, one after the other.
        std::size_t needed = 0;
        for (const auto& r : rects) needed += static_cast<std::size_t>(r.right - r.left) * (r.bottom - r.top) * 4;
        if (whole || needed > capacity) {
            if (auto grabbed = grab(0, 0, width_, height_, 0); !grabbed) return grabbed;
            const std::size_t pitch = static_cast<std::size_t>(width_) * 4;
            for (const auto& r : rects) staged.push_back({staging() + r.top * pitch + r.left * 4, pitch});
            return {};
        }
        std::size_t offset = 0;
        for (const auto& r : rects) {
            const std::uint32_t w = r.right - r.left, h = r.bottom - r.top;
            if (auto grabbed = grab(r.left, r.top, w, h, offset); !grabbed) return grabbed;
            staged.push_back({staging() + offset, static_cast<std::size_t>(w) * 4});
            offset += static_cast<std::size_t>(w) * h * 4;
        }
        return {};
    }

    void unmap() override {}
    void release_frame() override {}

    bool keeps_image() const override { return shm_attached_; }

    common::Result<std::shared_ptr<const std::uint8_t>> update_image(std::span<const platform::PixelRect> rects,
                                                                     bool whole) override {
        if (!shm_attached_) return common::make_error("no shared-memory image");
        std::vector<Rows> now;
        if (whole) {
            now.push_back({0, height_});
        } else {
            for (const auto& r : rects) now.push_back({r.top, r.bottom});
        }
        // The rows of this frame, and those the other image got since this one was written.
        std::vector<Rows> rows = now;
        rows.insert(rows.end(), missing_.begin(), missing_.end());
        // Whole rows of each band, straight into their place: a request grabs a packed
        // rectangle, and full-width rows are packed in the image too.
        const std::size_t stride = static_cast<std::size_t>(width_) * 4;
        for (const Rows& band : bands(std::move(rows))) {
            if (auto grabbed = grab(0, band.top, width_, band.bottom - band.top, band.top * stride, next_); !grabbed) {
                missing_ = {{0, height_}};  // partly written: the next time all of it
                return common::make_error(grabbed.error());
            }
        }
        const std::size_t written = next_;
        next_ = 1 - next_;
        missing_ = bands(std::move(now));
        return std::shared_ptr<const std::uint8_t>(segments_[written].memory);
    }

private:
    struct Segment {
        XShmSegmentInfo info{};
        std::shared_ptr<std::uint8_t> memory;  // info.shmaddr, detached when the last holder lets go
        bool attached = false;
    };
    struct Rows {
        std::uint32_t top = 0, bottom = 0;
    };
    // The rows as few bands as there are runs of touching rows, top to bottom.
    static std::vector<Rows> bands(std::vector<Rows> rows) {
        std::sort(rows.begin(), rows.end(), [](const Rows& a, const Rows& b) { return a.top < b.top; });
        std::vector<Rows> bands;
        for (const Rows& r : rows) {
            if (r.top >= r.bottom) continue;
            if (!bands.empty() && r.top <= bands.back().bottom)
                bands.back().bottom = std::max(bands.back().bottom, r.bottom);
            else bands.push_back(r);
        }
        return bands;
    }

    void init_image(Visual* visual, int depth) {
        visual_ = visual;
        depth_ = depth;
        const std::size_t bytes = static_cast<std::size_t>(width_) * height_ * 4;
        missing_ = {{0, height_}};
        if (XShmQueryExtension(dpy_)) {
            shm_attached_ = true;
            for (auto& segment : segments_) shm_attached_ = shm_attached_ && attach(segment, bytes);
        }
        if (!shm_attached_) {
            // A server on another machine cannot share memory: copy through the socket.
            common::log::get("pylk::win::capture")
                ->info("MIT-SHM is not available on {}; capturing through the X connection", connection_->name());
            ErrorTrap trap(dpy_);
            for (auto& segment : segments_) {
                if (segment.attached) XShmDetach(dpy_, &segment.info);
                segment = {};
            }
            trap.sync();
            fallback_.resize(bytes);
        }
    }

    // A segment of `bytes` that the X server has attached; false when it cannot be had.
    bool attach(Segment& segment, std::size_t bytes) {
        segment.info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (segment.info.shmid < 0) return false;
        segment.info.shmaddr = static_cast<char*>(shmat(segment.info.shmid, nullptr, 0));
        segment.info.readOnly = False;
        if (segment.info.shmaddr != reinterpret_cast<char*>(-1)) {
            segment.memory = std::shared_ptr<std::uint8_t>(reinterpret_cast<std::uint8_t*>(segment.info.shmaddr),
                                                           [](std::uint8_t* at) { shmdt(at); });
            ErrorTrap trap(dpy_);
            XShmAttach(dpy_, &segment.info);
            segment.attached = !trap.sync();
        }
        // Removed now, freed when both sides detach: nothing leaks if the process dies.
        shmctl(segment.info.shmid, IPC_RMID, nullptr);
        return segment.attached;
    }

    std::uint8_t* staging() { return shm_attached_ ? segments_[0].memory.get() : fallback_.data(); }

    // Copies the monitor's rectangle (x, y, w, h) into the staging memory (with shared
    // memory: segment `into`) at `offset`, packed rows of w * 4 bytes.
    common::Result<void> grab(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::size_t offset,
                              std::size_t into = 0) {
        if (connection_->lost())
            return common::make_error(fmt::format("lost the connection to {}", connection_->name()));
        ErrorTrap trap(dpy_);
        const int sx = x_ + static_cast<int>(x), sy = y_ + static_cast<int>(y);
        if (shm_attached_) {
            Segment& segment = segments_[into];
            XImage* image =
                XShmCreateImage(dpy_, visual_, depth_, ZPixmap, segment.info.shmaddr + offset, &segment.info, w, h);
            if (!image) return common::make_error("XShmCreateImage failed");
            const bool ok = image->bits_per_pixel == 32 && image->bytes_per_line == static_cast<int>(w * 4) &&
                            XShmGetImage(dpy_, root_, image, sx, sy, AllPlanes);
            XDestroyImage(image);  // frees the header only; the pixels live in the segment
            if (!ok) {
                auto error = trap.error();
                return common::make_error("XShmGetImage: " + error.value_or("failed"));
            }
            return {};
        }
        XImage* image = XGetImage(dpy_, root_, sx, sy, w, h, AllPlanes, ZPixmap);
        if (!image) {
            auto error = trap.error();
            return common::make_error("XGetImage: " + error.value_or("failed"));
        }
        if (image->bits_per_pixel == 32)
            for (std::uint32_t row = 0; row < h; ++row)
                std::memcpy(fallback_.data() + offset + row * w * 4, image->data + row * image->bytes_per_line, w * 4);
        XDestroyImage(image);
        return {};
    }

    void drop_damage_events() {
        XEvent event;
        while (XCheckTypedEvent(dpy_, damage_event_ + XDamageNotify, &event)) {}
    }

    bool screen_size_changed() const {
        const int screen = DefaultScreen(dpy_);
        return DisplayWidth(dpy_, screen) != screen_width_ || DisplayHeight(dpy_, screen) != screen_height_;
    }

    std::unique_ptr<Connection> connection_;
    Display* dpy_;
    Window root_;
    int x_, y_;
    std::uint32_t width_, height_;
    platform::Rotation rotation_;
    int screen_width_ = 0, screen_height_ = 0;
    int damage_event_ = 0, randr_event_ = 0;
    bool has_randr_ = false;
    Damage damage_ = 0;
    XserverRegion region_ = 0;
    Visual* visual_ = nullptr;
    int depth_ = 0;
    std::array<Segment, 2> segments_;
    bool shm_attached_ = false;  // both segments
    std::size_t next_ = 0;       // the segment the next frame goes into
    std::vector<Rows> missing_;  // rows that segment lacks
    std::vector<std::uint8_t> fallback_;
    bool first_ = true;
    bool screen_changed_ = false;
};

}  // namespace

common::Result<std::unique_ptr<platform::Duplication>> open_duplication(const std::optional<std::string>& display_name,
                                                                        const platform::DisplayOutput& output) {
    auto connection = Connection::open(display_name);
    if (!connection) return common::make_error(connection.error());
    auto dup = std::make_unique<X11Duplication>(std::move(connection.value()), output);
    if (auto ready = dup->init(); !ready) return common::make_error(ready.error());
    return std::unique_ptr<platform::Duplication>(std::move(dup));
}

}  // namespace pylk::x11
