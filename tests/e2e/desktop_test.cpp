// The cursor and the clipboard of the real pylk on a private Xvfb: an X client of the
// test defines cursors on its windows and XTest moves the pointer over them; xclip
// plays the other programs that copy and paste.
#include "e2e/pylk_server.h"
#include "desktop/clip_images.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrender.h>
#include <png.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

using namespace std::chrono_literals;
using test_support::WsClient;
using Bytes = std::vector<std::uint8_t>;

namespace {

const std::string token = "desk-pass";

struct Desktop {
    e2e::Env env{{"PYLK_PASSWORD", token}};
    std::unique_ptr<test_support::Xvfb> xvfb = e2e::display_for(env);
    e2e::Started pylk;

    explicit Desktop(std::vector<std::string> args = {}) { pylk = e2e::start_pylk(std::move(args), env); }
    const std::string& display() const { return xvfb->display(); }
    std::unique_ptr<WsClient> viewer() {
        EXPECT_NE(pylk.port, 0) << pylk.process->stderr_text();
        return std::make_unique<WsClient>(pylk.port, "/ws?token=" + token);
    }
    // A shell command with DISPLAY set and a plain locale, so its output reads the same everywhere.
    e2e::CommandResult shell(const std::string& command) {
        return e2e::run_shell("export DISPLAY=" + display() + " LC_ALL=C.UTF-8; " + command);
    }
};

// Reads messages until `want` accepts one; none once `limit` has passed. Each read may
// wait long: a read that times out gives the connection up, and pings come twice a
// second anyway, so the limit is checked between messages.
std::optional<test_support::WsReply> read_until(WsClient& viewer,
                                                const std::function<bool(const test_support::WsReply&)>& want,
                                                std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto m = viewer.read(60s);
        if (!m) return std::nullopt;
        if (want(*m)) return m;
    }
    return std::nullopt;
}

bool is_cursor(const test_support::WsReply& m) { return m.binary && !m.data.empty() && m.data[0] == 3; }
bool is_clip(const test_support::WsReply& m) { return !m.binary && m.data.find(R"("t":"clip")") != std::string::npos; }
bool is_clip_image(const test_support::WsReply& m) { return m.binary && !m.data.empty() && m.data[0] == 4; }

struct CursorMessage {
    unsigned width, height, hot_x, hot_y;
    std::string rgba;
};
CursorMessage parse_cursor(const std::string& d) {
    auto u16 = [&](int at) { return unsigned(std::uint8_t(d[at])) << 8 | std::uint8_t(d[at + 1]); };
    return {u16(2), u16(4), u16(6), u16(8), d.substr(14)};
}

// An X client of the test: windows side by side across the top of the screen, each with a cursor.
class CursorClient {
public:
    explicit CursorClient(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        if (!d_) throw std::runtime_error("cannot open " + display);
    }
    ~CursorClient() { XCloseDisplay(d_); }

    // A window at column `slot` (100 pixels wide) with `cursor`.
    void window(int slot, Cursor cursor) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.cursor = cursor;
        Window w = XCreateWindow(d_, DefaultRootWindow(d_), slot * 100, 0, 100, 100, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWCursor, &a);
        XMapWindow(d_, w);
        XSync(d_, False);
    }
    // A 4 × 4 ARGB cursor of one straight colour with partial alpha, hotspot (1, 2).
    Cursor argb(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
        Pixmap pixmap = XCreatePixmap(d_, DefaultRootWindow(d_), 4, 4, 32);
        XRenderPictFormat* format = XRenderFindStandardFormat(d_, PictStandardARGB32);
        Picture picture = XRenderCreatePicture(d_, pixmap, format, 0, nullptr);
        XRenderColor color{static_cast<unsigned short>(r * a / 255 * 257),
                           static_cast<unsigned short>(g * a / 255 * 257),
                           static_cast<unsigned short>(b * a / 255 * 257), static_cast<unsigned short>(a * 257)};
        XRenderFillRectangle(d_, PictOpSrc, picture, &color, 0, 0, 4, 4);
        Cursor cursor = XRenderCreateCursor(d_, picture, 1, 2);
        XRenderFreePicture(d_, picture);
        XFreePixmap(d_, pixmap);
        return cursor;
    }
    Cursor blank() {
        char zero[8] = {};
        Pixmap p = XCreateBitmapFromData(d_, DefaultRootWindow(d_), zero, 8, 8);
        XColor black{};
        Cursor c = XCreatePixmapCursor(d_, p, p, &black, &black, 0, 0);
        XFreePixmap(d_, p);
        return c;
    }
    Cursor font(unsigned shape) { return XCreateFontCursor(d_, shape); }
    void move_to(int x, int y) {
        XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
        XSync(d_, False);
    }

private:
    Display* d_;
};

TEST(DesktopCursor, ViewersGetEachCursorItsHotspotAndTheHiddenOne) {
    // A display chosen by index is still the same desktop with the same cursor.
    Desktop desktop({"--display=0"});
    CursorClient client(desktop.display());
    client.window(0, client.argb(200, 100, 40, 128));
    client.window(1, client.blank());
    client.window(2, client.font(XC_xterm));
    client.move_to(50, 50);
    auto viewer = desktop.viewer();

    auto argb = read_until(*viewer, [](const auto& m) { return is_cursor(m) && parse_cursor(m.data).width == 4; });
    ASSERT_TRUE(argb) << desktop.pylk.process->stderr_text();
    const auto c = parse_cursor(argb->data);
    EXPECT_EQ(c.height, 4u);
    EXPECT_EQ(c.hot_x, 1u);
    EXPECT_EQ(c.hot_y, 2u);
    ASSERT_EQ(c.rgba.size(), 64u);
    for (int i = 0; i < 16; ++i) {
        const int expected[4] = {200, 100, 40, 128};
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(std::uint8_t(c.rgba[i * 4 + k]), expected[k], 1) << i << "/" << k;
    }

    client.move_to(150, 50);
    auto hidden = read_until(
        *viewer, [](const auto& m) { return is_cursor(m) && parse_cursor(m.data).rgba == std::string(4, '\0'); });
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->data.size(), 18u);

    client.move_to(250, 50);
    auto beam = read_until(*viewer, [](const auto& m) { return is_cursor(m) && parse_cursor(m.data).width > 1; });
    ASSERT_TRUE(beam);
    const auto b = parse_cursor(beam->data);
    EXPECT_LT(b.hot_x, b.width);
    EXPECT_LT(b.hot_y, b.height);
    int opaque = 0;
    for (std::size_t i = 3; i < b.rgba.size(); i += 4) opaque += std::uint8_t(b.rgba[i]) == 255;
    EXPECT_GT(opaque, 3);

    // A viewer that comes later gets the current cursor right after its hello.
    auto late = desktop.viewer();
    auto hello = late->read(60s);
    ASSERT_TRUE(hello);
    EXPECT_NE(hello->data.find(R"("t":"hello")"), std::string::npos);
    auto cached = late->read(60s);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->data, beam->data);
}

// xclip, run as the test's own child so that it can be ended by its process id.
class Xclip {
public:
    // Offers `bytes` as `target` on the clipboard until ended (or until another program takes it).
    Xclip(const std::string& display, const Bytes& bytes, const std::string& target, const std::filesystem::path& dir) {
        static int n = 0;
        const auto file = dir / ("offer-" + std::to_string(n++));
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        process_ = std::make_unique<test_support::Process>(
            test_support::Process::Spec{"/usr/bin/xclip",
                                        {"-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()},
                                        {{"DISPLAY", display}, {"LC_ALL", "C.UTF-8"}}});
    }
    ~Xclip() { process_->signal(SIGTERM); }
    test_support::Process& process() { return *process_; }

private:
    std::unique_ptr<test_support::Process> process_;
};

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string clip(const std::string& text) { return nlohmann::json{{"d", text}, {"t", "clip"}}.dump(); }

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Polls `xclip -o` until it prints `expected`; what it printed last.
std::string wait_for_desktop_text(Desktop& desktop, const std::string& expected) {
    std::string last;
    for (int i = 0; i < 600; ++i) {
        auto r = desktop.shell("xclip -o -selection clipboard 2>/dev/null");
        last = r.output;
        if (last == expected) break;
        std::this_thread::sleep_for(100ms);
    }
    return last;
}

// A noisy picture, so that its PNG stays about as large as its pixels.
Bytes noisy_png(std::uint32_t w, std::uint32_t h) {
    Bytes rgba(std::size_t{w} * h * 4);
    std::uint32_t x = 12345;
    for (auto& v : rgba) v = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    return *pylk::desktop::encode_png(w, h, rgba);
}

// Every clip message until (and with) the one for `sentinel`.
std::vector<std::string> clips_until(WsClient& viewer, const std::string& sentinel) {
    std::vector<std::string> seen;
    read_until(viewer, [&](const auto& m) {
        if (is_clip(m) || is_clip_image(m)) seen.push_back(m.binary ? "image" : m.data);
        return !m.binary && m.data == clip(sentinel);
    });
    return seen;
}

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 600 && !done(); ++i) std::this_thread::sleep_for(100ms);
    return done();
}

// pylk may still be starting its clipboard watcher when the viewer is in: copies are
// made until one arrives, and then the last of them has arrived, so nothing of this
// warm-up comes later.
void wait_until_watched(Desktop& desktop, WsClient& viewer, const std::filesystem::path& dir) {
    std::vector<std::unique_ptr<Xclip>> copies;
    for (int n = 0; n < 60; ++n) {
        const std::string latest = "ready " + std::to_string(n);
        copies.push_back(std::make_unique<Xclip>(desktop.display(), bytes_of(latest), "UTF8_STRING", dir));
        bool any = false;
        auto is_latest = [&](const test_support::WsReply& m) {
            any = any || (is_clip(m) && m.data.find(R"("d":"ready )") != std::string::npos);
            return !m.binary && m.data == clip(latest);
        };
        if (read_until(viewer, is_latest, 1s)) return;
        if (any) {  // watched now: the latest copy comes too
            if (read_until(viewer, is_latest)) return;
            break;
        }
    }
    ADD_FAILURE() << "the clipboard watcher never sent a copy\n" << desktop.pylk.process->stderr_text();
}

bool has_thread(test_support::Process& process, const std::string& name) {
    const auto tasks = std::filesystem::path("/proc") / std::to_string(process.pid()) / "task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) return true;
    }
    return false;
}

TEST(DesktopClipboard, TextGoesBothWaysOnceAndNeverEchoes) {
    Desktop desktop;
    test_support::TempDir dir;
    auto viewer = desktop.viewer();
    wait_until_watched(desktop, *viewer, dir.path());

    const std::string text = "h\xc3\xa9llo \"w\xc3\xb6rld\" \xe2\x82\xac \xf0\x9f\x98\x80";
    {
        Xclip copy(desktop.display(), bytes_of(text), "UTF8_STRING", dir.path());
        EXPECT_EQ(clips_until(*viewer, text), std::vector<std::string>{clip(text)});
        Xclip sentinel(desktop.display(), bytes_of("one"), "UTF8_STRING", dir.path());
        EXPECT_EQ(clips_until(*viewer, "one"), std::vector<std::string>{clip("one")});  // the first copy came once
    }

    const std::string pasted =
        "gr\xc3\xbc\xc3\x9f"
        "e\nzwei";
    ASSERT_TRUE(viewer->send_text("c," + pasted));
    EXPECT_EQ(wait_for_desktop_text(desktop, pasted), pasted);
    // Our own paste does not come back; the owner that goes away sends nothing either.
    Xclip next(desktop.display(), bytes_of("two"), "UTF8_STRING", dir.path());
    EXPECT_EQ(clips_until(*viewer, "two"), std::vector<std::string>{clip("two")});
    next.process().signal(SIGTERM);
    next.process().wait_exit(60s);
    Xclip last(desktop.display(), bytes_of("\xe9t\xe9"), "STRING", dir.path());  // Latin-1
    EXPECT_EQ(clips_until(*viewer, "\xc3\xa9t\xc3\xa9"), std::vector<std::string>{clip("\xc3\xa9t\xc3\xa9")});
}

TEST(DesktopClipboard, ImagesGoBothWaysByteForByte) {
    Desktop desktop;
    test_support::TempDir dir;
    auto viewer = desktop.viewer();
    wait_until_watched(desktop, *viewer, dir.path());
    const Bytes big = noisy_png(1700, 1500);  // about 10 MB: carried by INCR
    ASSERT_GT(big.size(), 10'000'000u);
    {
        Xclip copy(desktop.display(), big, "image/png", dir.path());
        auto image = read_until(*viewer, is_clip_image);
        ASSERT_TRUE(image) << desktop.pylk.process->stderr_text();
        ASSERT_EQ(image->data.size(), big.size() + 1);
        EXPECT_EQ(std::memcmp(big.data(), image->data.data() + 1, big.size()), 0);
    }

    // A bitmap offered only as image/bmp arrives as a PNG of its pixels.
    Bytes dib(40, 0);
    dib[0] = 40, dib[4] = 2, dib[8] = 1, dib[12] = 1, dib[14] = 24;
    dib.insert(dib.end(), {10, 20, 30, 40, 50, 60, 0, 0});
    Bytes bmp = {'B', 'M', static_cast<std::uint8_t>(dib.size() + 14), 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0};
    bmp.insert(bmp.end(), dib.begin(), dib.end());
    {
        Xclip copy(desktop.display(), bmp, "image/bmp", dir.path());
        auto image = read_until(*viewer, is_clip_image);
        ASSERT_TRUE(image);
        auto decoded = pylk::desktop::decode_png(Bytes(image->data.begin() + 1, image->data.end()));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->rgba, (Bytes{30, 20, 10, 255, 60, 50, 40, 255}));
    }

    // A viewer's image: the same bytes as image/png, and its pixels as image/bmp.
    // Made at its full size: GCC 12 misreads a range insert into a one-byte vector as an
    // overread when it optimises.
    Bytes up(1 + big.size());
    up[0] = 17;
    std::copy(big.begin(), big.end(), up.begin() + 1);
    ASSERT_TRUE(viewer->send_binary(up));
    const auto png_file = dir.path() / "out.png", bmp_file = dir.path() / "out.bmp";
    Bytes got;
    for (int i = 0; i < 600 && got != big; ++i) {
        desktop.shell("xclip -o -selection clipboard -t image/png > " + png_file.string());
        got = read_file(png_file);
        if (got != big) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(got == big) << got.size();
    ASSERT_EQ(desktop.shell("xclip -o -selection clipboard -t image/bmp > " + bmp_file.string()).code, 0);
    const Bytes file = read_file(bmp_file);
    ASSERT_GT(file.size(), 14u);
    EXPECT_EQ(file[0], 'B');
    auto as_png = pylk::desktop::dib_to_png(Bytes(file.begin() + 14, file.end()));
    ASSERT_TRUE(as_png);
    EXPECT_TRUE(pylk::desktop::decode_png(*as_png)->rgba == pylk::desktop::decode_png(big)->rgba);
    // Nothing came back to the viewer: the next copy is the next message.
    Xclip sentinel(desktop.display(), bytes_of("after"), "UTF8_STRING", dir.path());
    EXPECT_EQ(clips_until(*viewer, "after"), std::vector<std::string>{clip("after")});
}

TEST(DesktopClipboard, TheSwitchChoosesTheDirections) {
    struct Case {
        const char* value;
        bool in, out;
    };
    for (const Case c : {Case{"in", true, false}, Case{"out", false, true}, Case{"false", false, false}}) {
        SCOPED_TRACE(c.value);
        Desktop desktop({std::string("--enable-clipboard=") + c.value});
        auto viewer = desktop.viewer();
        ASSERT_TRUE(read_until(
            *viewer, [](const auto& m) { return !m.binary && m.data.find(R"("t":"hello")") != std::string::npos; }));
        // The thread "cursor" runs in every case; "clipboard" only when the desktop's copies go
        // out. Threads name themselves once they run, so presence is waited for; both are
        // made before the thread "input", so by then an absent one is not coming.
        ASSERT_TRUE(eventually([&] { return has_thread(*desktop.pylk.process, "input"); }));
        EXPECT_TRUE(eventually([&] { return has_thread(*desktop.pylk.process, "cursor"); }));
        if (c.out) EXPECT_TRUE(eventually([&] { return has_thread(*desktop.pylk.process, "clipboard"); }));
        else EXPECT_FALSE(has_thread(*desktop.pylk.process, "clipboard"));
        // The input thread takes events in order: once the pointer has moved, the paste before it is done.
        ASSERT_TRUE(viewer->send_text("c,pasted"));
        ASSERT_TRUE(viewer->send_text("m,33,44"));
        std::string where;
        for (int i = 0; i < 600 && where != "x:33 y:44"; ++i) {
            where = desktop.shell("xdotool getmouselocation | cut -d' ' -f1,2").output;
            while (!where.empty() && where.back() == '\n') where.pop_back();
            if (where != "x:33 y:44") std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(where, "x:33 y:44");
        EXPECT_EQ(desktop.shell("xclip -o -selection clipboard 2>/dev/null").output == "pasted", c.in);
    }
}

// An owner that offers text, announces it by INCR and then never sends a piece.
class StalledOwner {
public:
    explicit StalledOwner(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        if (!d_) throw std::runtime_error("cannot open " + display);
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
        XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
        XSync(d_, False);
        thread_ = std::thread([this] { serve(); });
    }
    ~StalledOwner() {
        stop_ = true;
        thread_.join();
        XCloseDisplay(d_);
    }
    int requests() const { return requests_; }

private:
    void serve() {
        const Atom targets = XInternAtom(d_, "TARGETS", False), utf8 = XInternAtom(d_, "UTF8_STRING", False),
                   incr = XInternAtom(d_, "INCR", False);
        while (!stop_) {
            if (XPending(d_) == 0) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type != SelectionRequest) continue;
            const auto& r = e.xselectionrequest;
            ++requests_;
            if (r.target == targets) {
                Atom list[] = {targets, utf8};
                XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list), 2);
            } else {
                long size = 1 << 20;
                XChangeProperty(d_, r.requestor, r.property, incr, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&size), 1);
            }
            XSelectionEvent reply{SelectionNotify, 0, True, d_, r.requestor, r.selection, r.target, r.property, r.time};
            XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
            XFlush(d_);
        }
    }

    Display* d_;
    Window window_;
    Atom clipboard_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

TEST(DesktopClipboard, AnOwnerThatStallsDoesNotHoldUpTheNextChange) {
    Desktop desktop;
    test_support::TempDir dir;
    auto viewer = desktop.viewer();
    wait_until_watched(desktop, *viewer, dir.path());
    {
        StalledOwner stalled(desktop.display());
        ASSERT_TRUE(eventually([&] { return stalled.requests() >= 2; }));  // TARGETS, then the text
    }
    Xclip next(desktop.display(), bytes_of("next"), "UTF8_STRING", dir.path());
    EXPECT_EQ(clips_until(*viewer, "next"), std::vector<std::string>{clip("next")});
}

}  // namespace
