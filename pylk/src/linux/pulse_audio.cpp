// The sound seam on PulseAudio, through libpulse's asynchronous API on a threaded main
// loop: the simple API can neither list devices nor tell how much is ready without
// blocking. Output devices are sinks (name = description, id = sink name); loopback
// capture records the sink's monitor source; rendering is a playback stream.
//
// Both streams refuse to be moved: the server would otherwise move a stream whose
// sink goes away onto the default sink, and play a viewer's microphone out of the
// PC's speakers (and back to the viewers). A stream that fails is retried instead.
#include "platform/audio.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace pylk::platform {
namespace {

constexpr std::uint32_t rate = 48000;

class MainLoopLock {
public:
    explicit MainLoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~MainLoopLock() { pa_threaded_mainloop_unlock(loop_); }
    MainLoopLock(const MainLoopLock&) = delete;
    MainLoopLock& operator=(const MainLoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// One threaded main loop and one context, connected on demand and again after a failure.
class PulseConnection {
public:
    explicit PulseConnection(std::string name) : name_(std::move(name)) {
        loop_ = pa_threaded_mainloop_new();
        if (loop_) {
            pa_threaded_mainloop_set_name(loop_, "pulse-loop");
            if (pa_threaded_mainloop_start(loop_) < 0) {
                pa_threaded_mainloop_free(loop_);
                loop_ = nullptr;
            }
        }
    }
    ~PulseConnection() {
        if (!loop_) return;
        {
            MainLoopLock lock(loop_);
            drop_context();
        }
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // With the loop locked: a ready context, or why there is none.
    common::Result<void> connect_locked() {
        if (!loop_) return common::make_error("cannot start the sound client's main loop");
        if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
        drop_context();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name_.c_str());
        if (!context_) return common::make_error("cannot create a sound server context");
        pa_context_set_state_callback(context_, &PulseConnection::on_context_state, this);
        // pylk never starts a sound server of its own.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return error_locked();
        for (;;) {
            const auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) return {};
            if (!PA_CONTEXT_IS_GOOD(state)) return error_locked();
            pa_threaded_mainloop_wait(loop_);
        }
    }

    common::Error error_locked() const {
        return common::make_error(pa_strerror(context_ ? pa_context_errno(context_) : PA_ERR_CONNECTIONREFUSED));
    }

    // With the loop locked: waits for an operation to end (or be cancelled).
    void wait_locked(pa_operation* op) {
        if (!op) return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(op);
    }

    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

private:
    static void on_context_state(pa_context*, void* self) { static_cast<PulseConnection*>(self)->signal(); }

    void drop_context() {
        if (!context_) return;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }

    std::string name_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

void signal_loop(void* connection) { static_cast<PulseConnection*>(connection)->signal(); }

// A stream of the connection; waits with the loop locked until it is ready.
common::Result<void> wait_ready_locked(PulseConnection& c, pa_stream* stream) {
    for (;;) {
        const auto state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) return {};
        if (!PA_STREAM_IS_GOOD(state)) return c.error_locked();
        pa_threaded_mainloop_wait(c.loop());
    }
}

// With the loop locked: ok while the stream and its context work.
common::Result<void> check_stream_locked(PulseConnection& c, pa_stream* stream) {
    if (pa_context_get_state(c.context()) != PA_CONTEXT_READY || pa_stream_get_state(stream) != PA_STREAM_READY)
        return c.error_locked();
    return {};
}

void drop_stream_locked(pa_stream*& stream) {
    if (!stream) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) == PA_STREAM_READY || pa_stream_get_state(stream) == PA_STREAM_CREATING)
        pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

class PulseLoopback final : public LoopbackCapture {
public:
    PulseLoopback(PulseConnection& c, std::string monitor) : c_(c), monitor_(std::move(monitor)) {}
    ~PulseLoopback() override { stop(); }

    common::Result<void> start() override {
        MainLoopLock lock(c_.loop());
        if (auto connected = c_.connect_locked(); !connected) return connected;
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 2};
        stream_ = pa_stream_new(c_.context(), "system sound", &spec, nullptr);
        if (!stream_) return c_.error_locked();
        pa_stream_set_state_callback(
            stream_, [](pa_stream*, void* c) { signal_loop(c); }, &c_);
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, monitor_.c_str(), &attr, flags) < 0) return c_.error_locked();
        return wait_ready_locked(c_, stream_);
    }

    common::Result<std::uint32_t> next_packet_size() override {
        MainLoopLock lock(c_.loop());
        if (!stream_) return common::make_error("capture not started");
        if (auto ok = check_stream_locked(c_, stream_); !ok) return common::make_error(ok.error());
        const std::size_t readable = pa_stream_readable_size(stream_);
        if (readable == static_cast<std::size_t>(-1)) return c_.error_locked();
        return static_cast<std::uint32_t>(readable / frame_bytes);
    }

    // The fragment is copied and dropped at once: a peeked block of the server's memory
    // must not outlive the lock, since a dying connection waits for it to be released
    // while holding the lock itself.
    common::Result<Packet> get_buffer() override {
        MainLoopLock lock(c_.loop());
        if (!stream_) return common::make_error("capture not started");
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream_, &data, &bytes) < 0) return c_.error_locked();
        Packet packet;
        packet.frames = static_cast<std::uint32_t>(bytes / frame_bytes);
        packet.silent = data == nullptr;  // a hole in the stream
        if (data) {
            const auto* first = static_cast<const float*>(data);
            copy_.assign(first, first + std::size_t{packet.frames} * 2);
            packet.data = copy_.data();
        }
        if (bytes > 0 && pa_stream_drop(stream_) < 0) return c_.error_locked();
        return packet;
    }

    void release_buffer(std::uint32_t) override {}

    void stop() override {
        MainLoopLock lock(c_.loop());
        drop_stream_locked(stream_);
    }

private:
    static constexpr std::size_t frame_bytes = 2 * sizeof(float);
    PulseConnection& c_;
    std::string monitor_;
    pa_stream* stream_ = nullptr;
    std::vector<float> copy_ = std::vector<float>(48000 / 10 * 2);  // grows past 100 ms only
};

class PulseRender final : public RenderClient {
public:
    explicit PulseRender(PulseConnection& c) : c_(c) {}
    ~PulseRender() override {
        MainLoopLock lock(c_.loop());
        drop_stream_locked(stream_);
    }

    common::Result<void> open(const std::string& sink, std::chrono::milliseconds buffer) {
        MainLoopLock lock(c_.loop());
        if (auto connected = c_.connect_locked(); !connected) return connected;
        const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 1};
        stream_ = pa_stream_new(c_.context(), "microphone", &spec, nullptr);
        if (!stream_) return c_.error_locked();
        pa_stream_set_state_callback(
            stream_, [](pa_stream*, void* c) { signal_loop(c); }, &c_);
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.tlength =
            static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(buffer.count()) * 1000, &spec));
        // The loop writes silence itself when the queue runs dry; the server must not
        // stop and wait for a refill.
        attr.prebuf = 0;
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_playback(stream_, sink.c_str(), &attr, flags, nullptr, nullptr) < 0)
            return c_.error_locked();
        if (auto ready = wait_ready_locked(c_, stream_); !ready) return ready;
        const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
        frames_ = granted ? granted->tlength / 2 : 0;
        staging_.assign(frames_, 0);  // allocated once per stream, never in the loop
        return {};
    }

    common::Result<std::uint32_t> buffer_size() override { return frames_; }

    common::Result<std::uint32_t> padding() override {
        MainLoopLock lock(c_.loop());
        if (auto ok = check_stream_locked(c_, stream_); !ok) return common::make_error(ok.error());
        const std::size_t writable = pa_stream_writable_size(stream_);
        if (writable == static_cast<std::size_t>(-1)) return c_.error_locked();
        const std::size_t free = writable / 2;
        return free >= frames_ ? 0u : static_cast<std::uint32_t>(frames_ - free);
    }

    // Samples go through our own block, which pa_stream_write copies: a block of the
    // connection's memory held across the lock could stall a dying connection.
    common::Result<std::int16_t*> get_buffer(std::uint32_t frames) override {
        if (frames > staging_.size()) return common::make_error("block larger than the device buffer");
        return staging_.data();
    }

    common::Result<void> release_buffer(std::uint32_t frames) override {
        MainLoopLock lock(c_.loop());
        if (auto ok = check_stream_locked(c_, stream_); !ok) return ok;
        if (pa_stream_write(stream_, staging_.data(), std::size_t{frames} * 2, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return c_.error_locked();
        return {};
    }

    common::Result<void> start() override {
        MainLoopLock lock(c_.loop());
        if (auto ok = check_stream_locked(c_, stream_); !ok) return ok;
        c_.wait_locked(pa_stream_cork(
            stream_, 0, [](pa_stream*, int, void* c) { signal_loop(c); }, &c_));
        return check_stream_locked(c_, stream_);
    }

private:
    PulseConnection& c_;
    pa_stream* stream_ = nullptr;
    std::uint32_t frames_ = 0;
    std::vector<std::int16_t> staging_;
};

class PulseDevice final : public OutputDevice {
public:
    PulseDevice(PulseConnection& c, std::string sink, std::string monitor)
        : c_(c), sink_(std::move(sink)), monitor_(std::move(monitor)) {}

    common::Result<std::unique_ptr<LoopbackCapture>> open_loopback() override {
        return std::unique_ptr<LoopbackCapture>(std::make_unique<PulseLoopback>(c_, monitor_));
    }

    common::Result<std::unique_ptr<RenderClient>> open_render(std::chrono::milliseconds buffer) override {
        auto render = std::make_unique<PulseRender>(c_);
        if (auto opened = render->open(sink_, buffer); !opened) return common::make_error(opened.error());
        return std::unique_ptr<RenderClient>(std::move(render));
    }

private:
    PulseConnection& c_;
    std::string sink_, monitor_;
};

struct SinkLookup {
    PulseConnection* c;
    bool found = false;
    std::string name, monitor;
};

struct SinkList {
    PulseConnection* c;
    std::map<std::uint32_t, OutputDeviceEntry> by_index;
};

class PulseSystem final : public AudioSystem {
public:
    explicit PulseSystem(std::string_view name) : c_(std::string(name)) {}

    std::vector<OutputDeviceEntry> list_output_devices() override {
        MainLoopLock lock(c_.loop());
        if (!c_.connect_locked()) return {};
        SinkList list{&c_, {}};
        c_.wait_locked(pa_context_get_sink_info_list(
            c_.context(),
            [](pa_context*, const pa_sink_info* info, int eol, void* p) {
                auto* list = static_cast<SinkList*>(p);
                if (eol == 0 && info)
                    list->by_index[info->index] = {info->description ? info->description : "", info->name};
                if (eol != 0) list->c->signal();
            },
            &list));
        std::vector<OutputDeviceEntry> out;
        for (auto& [index, entry] : list.by_index) out.push_back(std::move(entry));
        return out;
    }

    common::Result<std::unique_ptr<OutputDevice>> open_output_device(const std::optional<std::string>& id) override {
        MainLoopLock lock(c_.loop());
        if (auto connected = c_.connect_locked(); !connected) return common::make_error(connected.error());
        std::string sink;
        if (id) {
            sink = *id;
        } else {
            std::pair<PulseConnection*, std::string> server{&c_, {}};
            c_.wait_locked(pa_context_get_server_info(
                c_.context(),
                [](pa_context*, const pa_server_info* info, void* p) {
                    auto* s = static_cast<std::pair<PulseConnection*, std::string>*>(p);
                    if (info && info->default_sink_name) s->second = info->default_sink_name;
                    s->first->signal();
                },
                &server));
            if (server.second.empty()) return common::make_error("no default output device");
            sink = server.second;
        }
        SinkLookup lookup{&c_, false, {}, {}};
        c_.wait_locked(pa_context_get_sink_info_by_name(
            c_.context(), sink.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* p) {
                auto* l = static_cast<SinkLookup*>(p);
                if (eol == 0 && info) {
                    l->found = true;
                    l->name = info->name;
                    l->monitor = info->monitor_source_name ? info->monitor_source_name : "";
                }
                if (eol != 0) l->c->signal();
            },
            &lookup));
        if (!lookup.found) return c_.error_locked();
        return std::unique_ptr<OutputDevice>(std::make_unique<PulseDevice>(c_, lookup.name, lookup.monitor));
    }

private:
    PulseConnection c_;
};

}  // namespace

std::unique_ptr<AudioSystem> create_audio_system(std::string_view client_name) {
    return std::make_unique<PulseSystem>(client_name);
}

}  // namespace pylk::platform
