// The clipboard on X11: the selection CLIPBOARD.
//
// X has no clipboard that holds data: the program that owns the selection answers
// every request for it. So one thread of our own owns it after a viewer's paste, on
// a connection and an unmapped window of its own, and serves the pasted bytes until
// another program takes the selection over; it answers while the watcher sleeps and
// when no watcher runs at all. It also counts the changes of owner that XFixes
// reports, which is the clipboard's sequence number.
//
// Reading happens on the caller's thread, on a second connection, while the caller
// holds the clipboard open: TARGETS first, then the wanted format, large ones by INCR.
// Every wait for another program ends after a second.
#include "common/log.h"
#include "desktop/clip_images.h"
#include "desktop/clipboard_exchange.h"
#include "desktop/utf16.h"
#include "linux/x11_connection.h"
#include "platform/clipboard.h"
#include "platform/thread.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace pylk::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

auto clipboard_log() { return common::log::get("pylk::x11::clipboard"); }

constexpr auto answer_limit = std::chrono::seconds(1);     // for another program to answer us
constexpr auto requestor_limit = std::chrono::seconds(5);  // for a requestor to take the next piece
constexpr std::size_t max_text = 64u << 20;
constexpr std::size_t max_bmp = desktop::max_bitmap_pixels * 4 + 4096;
constexpr std::size_t bmp_file_header = 14;

// What we offer while we own the selection; shared, so a transfer under way keeps its
// bytes when a new paste replaces the offer.
using Offer = std::map<ClipFormat, std::shared_ptr<const Bytes>>;

struct Atoms {
    Atom clipboard, targets, timestamp, utf8, text_plain, string, png, bmp, incr, multiple, property, stamp;
    explicit Atoms(Display* d) {
        const char* names[] = {"CLIPBOARD",      "TARGETS",   "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8",
                               "STRING",         "image/png", "image/bmp", "INCR",        "MULTIPLE",
                               "PYLK_SELECTION", "PYLK_STAMP"};
        Atom a[12];
        XInternAtoms(d, const_cast<char**>(names), 12, False, a);
        clipboard = a[0], targets = a[1], timestamp = a[2], utf8 = a[3], text_plain = a[4], string = a[5];
        png = a[6], bmp = a[7], incr = a[8], multiple = a[9], property = a[10], stamp = a[11];
    }
};

Window make_window(Display* d) {
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    return XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                         CWEventMask, &attributes);
}

// Waits until the connection has data to read or `until` passes; false on time-out.
bool wait_readable(Display* d, SteadyClock::time_point until, int wake_fd = -1) {
    if (XPending(d) > 0) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    return ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1000))) > 0;
}

// The reading side: one connection and window, used by whoever holds the clipboard open.
class Reader {
public:
    Reader(x11::Connection& connection)
        : c_(connection), d_(connection.display()), atoms_(d_), window_(make_window(d_)) {}
    ~Reader() {
        if (!c_.lost()) XDestroyWindow(d_, window_);
    }

    // The targets offered now; empty when there is no owner or it does not answer.
    std::vector<Atom> targets() {
        if (XGetSelectionOwner(d_, atoms_.clipboard) == None) return {};
        auto bytes = convert(atoms_.targets, 1 << 16);
        std::vector<Atom> out;
        if (!bytes || type_ != XA_ATOM) return out;
        out.resize(bytes->size() / sizeof(Atom));
        std::memcpy(out.data(), bytes->data(), out.size() * sizeof(Atom));
        return out;
    }

    // The selection converted to `target`, at most `cap` bytes; none when the owner
    // refuses, does not answer in time, or sends more.
    std::optional<Bytes> convert(Atom target, std::size_t cap) {
        if (c_.lost()) return std::nullopt;
        // Notices left from earlier conversions would be taken for this one's pieces.
        XEvent stale;
        while (XCheckWindowEvent(d_, window_, PropertyChangeMask, &stale)) {}
        XDeleteProperty(d_, window_, atoms_.property);
        XConvertSelection(d_, atoms_.clipboard, target, atoms_.property, window_, CurrentTime);
        XFlush(d_);
        const auto until = SteadyClock::now() + answer_limit;
        XEvent event;
        for (;;) {
            if (XCheckTypedWindowEvent(d_, window_, SelectionNotify, &event)) break;
            if (c_.lost() || !wait_readable(d_, until)) return std::nullopt;
        }
        if (event.xselection.property == None) return std::nullopt;
        auto first = read_property(cap, true);
        if (!first) return std::nullopt;
        if (type_ != atoms_.incr) return first;
        return read_incr(cap);
    }

    Atom type() const { return type_; }
    const Atoms& atoms() const { return atoms_; }

private:
    // Reads and deletes our property, refusing it when it holds more than `cap` bytes.
    std::optional<Bytes> read_property(std::size_t cap, bool first_read) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        // Length 0 first: the size, before anything is fetched.
        if (XGetWindowProperty(d_, window_, atoms_.property, 0, 0, False, AnyPropertyType, &type, &format, &items,
                               &after, &data) != Success)
            return std::nullopt;
        if (data) XFree(data);
        type_ = type;
        if (type == None) return std::nullopt;
        if (type == atoms_.incr && first_read) {
            XDeleteProperty(d_, window_, atoms_.property);  // tells the owner to start
            XFlush(d_);
            return Bytes{};
        }
        if (after > cap) {
            XDeleteProperty(d_, window_, atoms_.property);
            return std::nullopt;
        }
        if (XGetWindowProperty(d_, window_, atoms_.property, 0, static_cast<long>((after + 3) / 4), True,
                               AnyPropertyType, &type, &format, &items, &after, &data) != Success)
            return std::nullopt;
        // Xlib hands 32-bit items as longs.
        const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
        Bytes out(data, data + items * unit);
        if (data) XFree(data);
        return out;
    }

    std::optional<Bytes> read_incr(std::size_t cap) {
        Bytes all;
        auto until = SteadyClock::now() + answer_limit;
        for (;;) {
            XEvent event;
            if (XCheckTypedWindowEvent(d_, window_, PropertyNotify, &event)) {
                if (event.xproperty.atom != atoms_.property || event.xproperty.state != PropertyNewValue) continue;
                auto piece = read_property(cap - all.size(), false);
                if (!piece && type_ == None) continue;  // a late notice of a piece already read
                if (!piece) return std::nullopt;
                if (piece->empty()) return all;
                all.insert(all.end(), piece->begin(), piece->end());
                until = SteadyClock::now() + answer_limit;
                continue;
            }
            if (c_.lost() || !wait_readable(d_, until)) return std::nullopt;  // a stalled owner
        }
    }

    x11::Connection& c_;
    Display* d_;
    Atoms atoms_;
    Window window_;
    Atom type_ = None;
};

// One transfer by INCR to one requestor.
struct Transfer {
    Window requestor;
    Atom property, type;
    std::shared_ptr<const Bytes> bytes;
    std::size_t offset = 0;
    bool done = false;  // the empty piece is out: ends once the requestor deletes it
    SteadyClock::time_point deadline;
};

class XClipboard : public Clipboard {
public:
    explicit XClipboard(std::optional<std::string> display) : display_(std::move(display)) {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot make the clipboard's pipe");
        owner_ = std::thread([this] { serve(); });
    }
    ~XClipboard() override {
        stop_ = true;
        wake();
        owner_.join();
        reader_.reset();
        reader_connection_.reset();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    std::uint32_t sequence_number() override { return seq_.load(); }

    bool open() override {
        if (!use_.try_lock()) return false;
        targets_.reset();
        return true;
    }

    void close() override {
        if (write_) {
            hand_over(std::move(*write_));
            write_.reset();
        }
        targets_.reset();
        use_.unlock();
    }

    bool has(ClipFormat format) override {
        const auto& t = targets();
        if (!reader_) return false;
        const Atoms& a = reader_->atoms();
        auto offered = [&](Atom atom) { return std::find(t.begin(), t.end(), atom) != t.end(); };
        switch (format) {
            case ClipFormat::text:
                return offered(a.utf8) || offered(a.text_plain) || offered(a.string);
            case ClipFormat::png:
                return offered(a.png);
            case ClipFormat::dib:
                return offered(a.bmp);
        }
        return false;
    }

    std::optional<Bytes> get(ClipFormat format) override {
        const auto& t = targets();
        if (!reader_) return std::nullopt;
        const Atoms& a = reader_->atoms();
        auto offered = [&](Atom atom) { return std::find(t.begin(), t.end(), atom) != t.end(); };
        switch (format) {
            case ClipFormat::text: {
                // Text from other programs need not be valid UTF-8; the conversion puts
                // U+FFFD where it is not.
                for (Atom atom : {a.utf8, a.text_plain})
                    if (offered(atom))
                        if (auto bytes = reader_->convert(atom, max_text))
                            return desktop::utf8_to_utf16le(
                                std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
                if (offered(a.string))
                    if (auto bytes = reader_->convert(a.string, max_text))
                        return desktop::utf8_to_utf16le(desktop::latin1_to_utf8(
                            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
                return std::nullopt;
            }
            case ClipFormat::png:
                return offered(a.png) ? reader_->convert(a.png, desktop::max_clip_png) : std::nullopt;
            case ClipFormat::dib: {
                if (!offered(a.bmp)) return std::nullopt;
                auto bmp = reader_->convert(a.bmp, max_bmp);
                if (!bmp || bmp->size() < bmp_file_header || (*bmp)[0] != 'B' || (*bmp)[1] != 'M') return std::nullopt;
                return Bytes(bmp->begin() + bmp_file_header, bmp->end());
            }
        }
        return std::nullopt;
    }

    bool empty() override {
        write_ = Offer{};
        ++seq_;
        return true;
    }

    bool set(ClipFormat format, Bytes bytes) override {
        if (!write_) {
            write_ = current_offer();
            ++seq_;
        }
        (*write_)[format] = std::make_shared<const Bytes>(std::move(bytes));
        return true;
    }

private:
    // --- the reading side (holder of use_ only) ---------------------------------------
    const std::vector<Atom>& targets() {
        if (!targets_) {
            targets_.emplace();
            if (reader_connection_ && reader_connection_->lost()) {
                reader_.reset();
                reader_connection_.reset();
            }
            if (!reader_connection_) {
                if (auto c = x11::Connection::open(display_)) {
                    reader_connection_ = std::move(c.value());
                    reader_ = std::make_unique<Reader>(*reader_connection_);
                }
            }
            if (reader_) *targets_ = reader_->targets();
        }
        return *targets_;
    }

    // --- hand-over to the owner thread ------------------------------------------------
    Offer current_offer() {
        std::lock_guard lock(mutex_);
        return wanted_ ? *wanted_ : Offer{};
    }

    // Gives the new offer to the owner thread and waits (a second at most) until it owns
    // the selection, so that a program that reads right after the paste gets it.
    void hand_over(Offer offer) {
        std::unique_lock lock(mutex_);
        wanted_ = std::make_shared<const Offer>(std::move(offer));
        const std::uint64_t generation = ++wanted_generation_;
        wake();
        changed_.wait_for(lock, answer_limit, [&] { return taken_generation_ >= generation; });
    }

    void wake() {
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    }

    // --- the owner thread -------------------------------------------------------------
    void serve() {
        set_current_thread_name("clip-owner");
        std::unique_ptr<x11::Connection> connection;
        bool reported = false;
        while (!stop_) {
            if (!connection || connection->lost()) {
                session_.reset();
                connection.reset();
                auto c = x11::Connection::open(display_);
                if (!c) {
                    if (!reported) clipboard_log()->warn("clipboard: {}; retrying", c.error());
                    reported = true;
                    drain_wake(std::chrono::seconds(1));
                    continue;
                }
                reported = false;
                connection = std::move(c.value());
                session_ = std::make_unique<OwnerSession>(*this, *connection);
            }
            session_->round();
        }
        session_.reset();
    }

    void drain_wake(std::chrono::milliseconds wait) {
        pollfd fd{wake_[0], POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(wait.count()));
        char buffer[64];
        while (::read(wake_[0], buffer, sizeof buffer) > 0) {}
    }

    struct OwnerSession {
        XClipboard& self;
        x11::Connection& c;
        Display* d;
        Atoms atoms;
        Window window;
        int event_base = 0;
        bool xfixes = false;
        std::size_t chunk;
        std::shared_ptr<const Offer> owned;  // what we serve while we own the selection
        Time owned_since = CurrentTime;
        std::uint64_t taking = 0;  // the generation waiting for a time stamp
        std::list<Transfer> transfers;

        OwnerSession(XClipboard& s, x11::Connection& connection)
            : self(s), c(connection), d(connection.display()), atoms(d), window(make_window(d)) {
            int error_base;
            xfixes = XFixesQueryExtension(d, &event_base, &error_base);
            if (xfixes) {
                int major = 2, minor = 0;
                XFixesQueryVersion(d, &major, &minor);
                XFixesSelectSelectionInput(d, DefaultRootWindow(d), atoms.clipboard,
                                           XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                               XFixesSelectionClientCloseNotifyMask);
            } else {
                clipboard_log()->warn("clipboard: the X display has no XFIXES extension; changes are not seen");
            }
            // Well under the largest request, which a property change must fit in.
            const long max_request = std::max(XExtendedMaxRequestSize(d), XMaxRequestSize(d)) * 4;
            chunk = static_cast<std::size_t>(std::clamp<long>(max_request / 4, 4096, 256 * 1024));
            XFlush(d);
        }
        ~OwnerSession() {
            if (!c.lost()) XDestroyWindow(d, window);
        }

        void round() {
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {self.wake_[0], POLLIN, 0}};
            int timeout = transfers.empty() && !taking ? 1000 : 100;
            if (XPending(d) == 0) ::poll(fds, 2, timeout);
            char buffer[64];
            while (::read(self.wake_[0], buffer, sizeof buffer) > 0) {}
            check_wanted();
            while (!c.lost() && XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                handle(event);
            }
            drop_stalled();
            XFlush(d);
        }

        void check_wanted() {
            std::uint64_t generation;
            {
                std::lock_guard lock(self.mutex_);
                generation = self.wanted_generation_;
                if (generation <= self.taken_generation_ || generation == taking) return;
            }
            // A server time stamp for the ownership: a zero-length append to our own
            // window's property comes back as a PropertyNotify that carries it.
            taking = generation;
            unsigned char nothing = 0;
            XChangeProperty(d, window, atoms.stamp, XA_STRING, 8, PropModeAppend, &nothing, 0);
            XFlush(d);
        }

        void take_ownership(Time time) {
            std::shared_ptr<const Offer> offer;
            {
                std::lock_guard lock(self.mutex_);
                offer = self.wanted_;
            }
            XSetSelectionOwner(d, atoms.clipboard, window, time);
            const bool ours = XGetSelectionOwner(d, atoms.clipboard) == window;
            if (ours) {
                owned = std::move(offer);
                owned_since = time;
            } else {
                clipboard_log()->warn("clipboard: could not take the selection; the paste is not on the desktop");
            }
            {
                std::lock_guard lock(self.mutex_);
                self.taken_generation_ = taking;
            }
            taking = 0;
            self.changed_.notify_all();
        }

        void handle(XEvent& event) {
            if (xfixes && event.type == event_base + XFixesSelectionNotify) {
                const auto& e = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
                if (e.owner != window) ++self.seq_;
                return;
            }
            switch (event.type) {
                case PropertyNotify:
                    if (event.xproperty.window == window && event.xproperty.atom == atoms.stamp) {
                        if (taking) take_ownership(event.xproperty.time);
                    } else if (event.xproperty.state == PropertyDelete) {
                        next_piece(event.xproperty.window, event.xproperty.atom);
                    }
                    break;
                case SelectionClear:
                    if (event.xselectionclear.selection == atoms.clipboard) owned.reset();
                    break;
                case SelectionRequest:
                    answer(event.xselectionrequest);
                    break;
                default:
                    break;
            }
        }

        std::shared_ptr<const Bytes> bytes_for(Atom target, Atom& type) {
            if (!owned) return nullptr;
            auto find = [&](ClipFormat f) -> std::shared_ptr<const Bytes> {
                auto it = owned->find(f);
                return it == owned->end() ? nullptr : it->second;
            };
            if (target == atoms.utf8 || target == atoms.text_plain) {
                auto text = find(ClipFormat::text);
                if (!text) return nullptr;
                type = target;
                const std::string utf8 = desktop::utf16le_to_utf8(*text);
                return std::make_shared<const Bytes>(utf8.begin(), utf8.end());
            }
            if (target == atoms.png) {
                type = target;
                return find(ClipFormat::png);
            }
            if (target == atoms.bmp) {
                auto dib = find(ClipFormat::dib);
                if (!dib) return nullptr;
                type = target;
                return std::make_shared<const Bytes>(bmp_file(*dib));
            }
            return nullptr;
        }

        // A BMP file: the 14-byte file header, then the bitmap.
        static Bytes bmp_file(const Bytes& dib) {
            Bytes out{'B', 'M'};
            const std::uint32_t size = static_cast<std::uint32_t>(dib.size() + bmp_file_header);
            std::uint32_t pixels = bmp_file_header;
            if (dib.size() >= 40) {
                const std::uint32_t header = dib[0] | dib[1] << 8 | dib[2] << 16 | std::uint32_t{dib[3]} << 24;
                pixels += header + (dib[16] == 3 && header == 40 ? 12 : 0);
            }
            for (std::uint32_t v : {size, 0u, pixels})
                for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
            out.insert(out.end(), dib.begin(), dib.end());
            return out;
        }

        void answer(const XSelectionRequestEvent& request) {
            XSelectionEvent reply{};
            reply.type = SelectionNotify;
            reply.display = d;
            reply.requestor = request.requestor;
            reply.selection = request.selection;
            reply.target = request.target;
            reply.time = request.time;
            reply.property = None;
            const Atom property = request.property == None ? request.target : request.property;
            const bool in_time =
                request.time == CurrentTime || owned_since == CurrentTime || request.time >= owned_since;
            x11::ErrorTrap trap(d);  // the requestor may be gone already
            if (owned && request.selection == atoms.clipboard && in_time) {
                if (request.target == atoms.targets) {
                    std::vector<Atom> list = {atoms.targets, atoms.timestamp};
                    if (owned->count(ClipFormat::text)) list.insert(list.end(), {atoms.utf8, atoms.text_plain});
                    if (owned->count(ClipFormat::png)) list.push_back(atoms.png);
                    if (owned->count(ClipFormat::dib)) list.push_back(atoms.bmp);
                    XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
                    reply.property = property;
                } else if (request.target == atoms.timestamp) {
                    long stamp = static_cast<long>(owned_since);
                    XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*>(&stamp), 1);
                    reply.property = property;
                } else {
                    Atom type = None;
                    if (auto bytes = bytes_for(request.target, type)) {
                        send(request.requestor, property, type, std::move(bytes));
                        reply.property = property;
                    }
                }
            }
            XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
            XFlush(d);
            trap.sync();
        }

        void send(Window requestor, Atom property, Atom type, std::shared_ptr<const Bytes> bytes) {
            if (bytes->size() <= chunk) {
                XChangeProperty(d, requestor, property, type, 8, PropModeReplace, bytes->data(),
                                static_cast<int>(bytes->size()));
                return;
            }
            // Too large for one request: INCR, one piece each time the requestor deletes the last one.
            XSelectInput(d, requestor, PropertyChangeMask);
            long size = static_cast<long>(bytes->size());
            XChangeProperty(d, requestor, property, atoms.incr, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&size), 1);
            transfers.push_back(
                {requestor, property, type, std::move(bytes), 0, false, SteadyClock::now() + requestor_limit});
        }

        void next_piece(Window requestor, Atom property) {
            auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
                return t.requestor == requestor && t.property == property;
            });
            if (it == transfers.end()) return;
            x11::ErrorTrap trap(d);
            if (it->done) {
                end(it);
                return;
            }
            const std::size_t n = std::min(chunk, it->bytes->size() - it->offset);
            XChangeProperty(d, requestor, property, it->type, 8, PropModeReplace, it->bytes->data() + it->offset,
                            static_cast<int>(n));
            it->offset += n;
            it->done = n == 0;
            it->deadline = SteadyClock::now() + requestor_limit;
            if (trap.sync()) end(it);
        }

        void end(std::list<Transfer>::iterator it) {
            const Window requestor = it->requestor;
            transfers.erase(it);
            const bool still_used = std::any_of(transfers.begin(), transfers.end(),
                                                [&](const Transfer& t) { return t.requestor == requestor; });
            if (!still_used) {
                x11::ErrorTrap trap(d);
                XSelectInput(d, requestor, NoEventMask);
                trap.sync();
            }
        }

        void drop_stalled() {
            const auto now = SteadyClock::now();
            for (auto it = transfers.begin(); it != transfers.end();) {
                auto next = std::next(it);
                if (it->deadline < now) {
                    clipboard_log()->debug("clipboard: a requestor stopped reading; transfer dropped");
                    end(it);
                }
                it = next;
            }
        }
    };

    std::optional<std::string> display_;
    std::atomic<std::uint32_t> seq_{1};
    std::atomic<bool> stop_{false};
    int wake_[2] = {-1, -1};

    std::mutex use_;  // held from open to close
    std::optional<std::vector<Atom>> targets_;
    std::optional<Offer> write_;
    std::unique_ptr<x11::Connection> reader_connection_;
    std::unique_ptr<Reader> reader_;

    std::mutex mutex_;  // the hand-over to the owner thread
    std::condition_variable changed_;
    std::shared_ptr<const Offer> wanted_;
    std::uint64_t wanted_generation_ = 0, taken_generation_ = 0;

    std::unique_ptr<OwnerSession> session_;  // owner thread only
    std::thread owner_;
};

}  // namespace

std::shared_ptr<Clipboard> create_clipboard() { return std::make_shared<XClipboard>(std::nullopt); }

}  // namespace pylk::platform
