#include "linux/x_test_client.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <xkbcommon/xkbcommon.h>

#include <stdexcept>

namespace pylk::x11::testing {

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TestClient::TestClient(const std::string& display) {
    events_display_ = XOpenDisplay(display.c_str());
    query_display_ = XOpenDisplay(display.c_str());
    if (!events_display_ || !query_display_) throw std::runtime_error("cannot open " + display);
    Display* d = events_display_;
    const int screen = DefaultScreen(d);
    XSetWindowAttributes attributes{};
    attributes.event_mask =
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask;
    attributes.override_redirect = True;
    window_ = XCreateWindow(d, RootWindow(d, screen), 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen), 0,
                            CopyFromParent, InputOutput, CopyFromParent, CWEventMask | CWOverrideRedirect, &attributes);
    XMapRaised(d, window_);
    for (XEvent e;;) {
        XNextEvent(d, &e);
        if (e.type == MapNotify) break;
    }
    XSetInputFocus(d, window_, RevertToParent, CurrentTime);
    // Load the keyboard mapping now, as applications do at start, so that this
    // client follows every later change of it (Xlib subscribes on its first lookup).
    (void)XkbKeycodeToKeysym(d, 38, 0, 0);
    XSync(d, False);
    reader_ = std::thread([this] { run(); });
}

TestClient::~TestClient() {
    stop_ = true;
    reader_.join();
    XCloseDisplay(events_display_);
    XCloseDisplay(query_display_);
}

void TestClient::run() {
    Display* d = events_display_;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    while (!stop_) {
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            SeenEvent seen;
            seen.type = e.type;
            seen.at = std::chrono::steady_clock::now();
            switch (e.type) {
                case KeyPress:
                case KeyRelease: {
                    char buffer[16];
                    KeySym keysym = NoSymbol;
                    XLookupString(&e.xkey, buffer, sizeof buffer, &keysym, nullptr);
                    seen.detail = e.xkey.keycode;
                    seen.keysym = keysym;
                    seen.state = e.xkey.state;
                    if (e.type == KeyPress) {
                        if (char32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(keysym))) seen.text = c;
                    }
                    break;
                }
                case ButtonPress:
                case ButtonRelease:
                    seen.detail = e.xbutton.button;
                    seen.x = e.xbutton.x;
                    seen.y = e.xbutton.y;
                    seen.state = e.xbutton.state;
                    break;
                case MotionNotify:
                    seen.x = e.xmotion.x;
                    seen.y = e.xmotion.y;
                    seen.state = e.xmotion.state;
                    break;
                case MappingNotify:
                    XRefreshKeyboardMapping(&e.xmapping);
                    continue;
                default:
                    continue;
            }
            std::lock_guard lock(mutex_);
            seen_.push_back(std::move(seen));
        }
        poll(&p, 1, 10);
    }
}

std::vector<SeenEvent> TestClient::events() {
    std::lock_guard lock(mutex_);
    return seen_;
}

void TestClient::clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
}

bool TestClient::wait_until(const std::function<bool(const std::vector<SeenEvent>&)>& done) {
    return eventually([&] { return done(events()); });
}

std::u32string TestClient::typed() {
    std::u32string text;
    for (const auto& e : events()) text += e.text;
    return text;
}

TestClient::Pointer TestClient::pointer() {
    Window root, child;
    int root_x = 0, root_y = 0, x, y;
    unsigned mask = 0;
    XQueryPointer(query_display_, DefaultRootWindow(query_display_), &root, &child, &root_x, &root_y, &x, &y, &mask);
    return {root_x, root_y, mask};
}

std::vector<unsigned> TestClient::keys_down() {
    char keys[32] = {};
    XQueryKeymap(query_display_, keys);
    std::vector<unsigned> down;
    for (unsigned code = 0; code < 256; ++code)
        if (keys[code / 8] & (1 << (code % 8))) down.push_back(code);
    return down;
}

std::vector<unsigned long> TestClient::keysyms_of(unsigned keycode) {
    // Asked of the server each time: Xlib's cached copy may lag behind.
    int per_code = 0;
    KeySym* mapping = XGetKeyboardMapping(query_display_, static_cast<KeyCode>(keycode), 1, &per_code);
    std::vector<unsigned long> syms;
    for (int i = 0; mapping && i < per_code; ++i)
        if (mapping[i] != NoSymbol) syms.push_back(mapping[i]);
    if (mapping) XFree(mapping);
    return syms;
}

}  // namespace pylk::x11::testing
