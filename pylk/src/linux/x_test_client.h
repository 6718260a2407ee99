// A small X client for tests: one window over the whole screen that records the
// pointer, button and key events it receives, with the characters that the keys
// typed as the client's own keyboard lookup sees them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;

namespace pylk::x11::testing {

struct SeenEvent {
    int type = 0;              // KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify
    unsigned detail = 0;       // keycode or button
    unsigned long keysym = 0;  // for keys
    std::u32string text;       // what a key press typed
    int x = 0, y = 0;
    unsigned state = 0;                        // modifier and button mask before the event
    std::chrono::steady_clock::time_point at;  // when the client read it
};

class TestClient {
public:
    explicit TestClient(const std::string& display);
    ~TestClient();

    std::vector<SeenEvent> events();
    void clear();
    // Waits (up to a generous limit) until `done` holds for the events seen; false if it never does.
    bool wait_until(const std::function<bool(const std::vector<SeenEvent>&)>& done);
    // The characters typed by all key presses so far.
    std::u32string typed();

    // Queried on a connection of their own: the pointer position and button mask,
    // and the keycodes that are down.
    struct Pointer {
        int x, y;
        unsigned mask;
    };
    Pointer pointer();
    std::vector<unsigned> keys_down();
    // The keysyms a keycode carries now, as the core keyboard mapping lists them.
    std::vector<unsigned long> keysyms_of(unsigned keycode);

private:
    void run();

    _XDisplay* events_display_ = nullptr;  // used only by the reader thread after start
    _XDisplay* query_display_ = nullptr;   // used only by the test's thread
    unsigned long window_ = 0;
    std::mutex mutex_;
    std::vector<SeenEvent> seen_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// Wait for `done` up to a generous limit, polling.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20));

}  // namespace pylk::x11::testing
