// An audio client of the test's own, for what wine cannot do (loopback capture) and for
// failures a real device will not produce on request. It behaves as the system's does where
// the code depends on it: it converts only when asked to (else a format other than the mix
// is refused), hands out its services only once initialised, refuses calls out of order,
// and counts its references so that a test sees every object given back.
#pragma once

#include "win/wasapi.h"

#include <windows.h>
#include <audioclient.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pylk::testing {

// A call that fails with `result` once it has succeeded `after` times.
struct Fault {
    std::string call;
    int after = 0;
    HRESULT result = E_FAIL;
};

// One packet of a capture: `samples` (frames × 2) unless `null_data`; `result` other than
// S_OK is what GetBuffer answers instead (AUDCLNT_S_BUFFER_EMPTY).
struct ScriptedPacket {
    std::vector<float> samples;
    UINT32 frames = 0;
    DWORD flags = 0;
    bool null_data = false;
    HRESULT result = S_OK;
};

// References counted by the object; the test holds the first.
template <class Interface>
class Counted : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (riid == __uuidof(IUnknown) || riid == __uuidof(Interface)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }

    ULONG references = 1;
};

class FakeAudioClient;

class FakeCaptureService final : public Counted<IAudioCaptureClient> {
public:
    explicit FakeCaptureService(FakeAudioClient& client) : client_(client) {}
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*, UINT64*) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override;
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override;

private:
    FakeAudioClient& client_;
};

class FakeRenderService final : public Counted<IAudioRenderClient> {
public:
    explicit FakeRenderService(FakeAudioClient& client) : client_(client) {}
    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) override;

private:
    FakeAudioClient& client_;
};

class FakeAudioClient final : public Counted<IAudioClient> {
public:
    // The device's own format: what it accepts without conversion.
    explicit FakeAudioClient(const WAVEFORMATEX& mix) : mix(mix) {}

    // --- the script ---
    WAVEFORMATEX mix;
    std::vector<Fault> faults;
    std::deque<ScriptedPacket> packets;  // a capture's packets, in order

    // --- what happened ---
    struct Initialized {
        AUDCLNT_SHAREMODE mode;
        DWORD flags;
        REFERENCE_TIME duration, period;
        WAVEFORMATEX format;
        bool session_guid;
    };
    std::optional<Initialized> initialized;
    int initialize_calls = 0;
    int starts = 0, stops = 0;
    int out_of_order = 0;                // calls made at the wrong moment
    std::vector<UINT32> released;        // frames given back, per capture packet
    UINT32 buffer_frames = 0;            // a render stream's buffer
    UINT32 queued = 0;                   // a render stream's frames not yet played
    std::vector<std::int16_t> rendered;  // every sample written, in order
    std::vector<DWORD> render_flags;     // of each ReleaseBuffer

    FakeCaptureService capture{*this};
    FakeRenderService render{*this};

    // A render stream plays `frames` (the test's clock).
    void play(UINT32 frames) { queued = frames >= queued ? 0 : queued - frames; }

    // Every object handed out is given back.
    bool all_released() const { return references == 1 && capture.references == 1 && render.references == 1; }

    // The fault for this call, counting it.
    HRESULT fault(const char* call) {
        for (auto& f : faults)
            if (f.call == call && calls_[call]++ >= f.after) return f.result;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration,
                                         REFERENCE_TIME period, const WAVEFORMATEX* format, LPCGUID session) override {
        ++initialize_calls;
        if (initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
        if (HRESULT hr = fault("Initialize"); FAILED(hr)) return hr;
        if (!format) return E_POINTER;
        const bool native = format->wFormatTag == mix.wFormatTag && format->nChannels == mix.nChannels &&
                            format->nSamplesPerSec == mix.nSamplesPerSec &&
                            format->wBitsPerSample == mix.wBitsPerSample;
        if (!native && !(flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        initialized = Initialized{mode, flags, duration, period, *format, session != nullptr};
        buffer_frames = static_cast<UINT32>(duration * format->nSamplesPerSec / 10000000);
        block_.assign(std::size_t{buffer_frames} * format->nBlockAlign, 0x55);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override {
        if (!initialized) return ++out_of_order, AUDCLNT_E_NOT_INITIALIZED;
        if (HRESULT hr = fault("GetBufferSize"); FAILED(hr)) return hr;
        *frames = buffer_frames;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override {
        if (!initialized) return ++out_of_order, AUDCLNT_E_NOT_INITIALIZED;
        if (HRESULT hr = fault("GetCurrentPadding"); FAILED(hr)) return hr;
        *frames = queued;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
        *format = static_cast<WAVEFORMATEX*>(::CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
        **format = mix;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Start() override {
        if (!initialized) return ++out_of_order, AUDCLNT_E_NOT_INITIALIZED;
        if (HRESULT hr = fault("Start"); FAILED(hr)) return hr;
        if (running_) return ++out_of_order, AUDCLNT_E_NOT_STOPPED;
        running_ = true;
        ++starts;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        if (!running_) return ++out_of_order, S_FALSE;
        running_ = false;
        ++stops;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** out) override {
        *out = nullptr;
        if (!initialized) return ++out_of_order, AUDCLNT_E_NOT_INITIALIZED;
        if (HRESULT hr = fault("GetService"); FAILED(hr)) return hr;
        if (riid == __uuidof(IAudioCaptureClient)) return capture.QueryInterface(riid, out);
        if (riid == __uuidof(IAudioRenderClient)) return render.QueryInterface(riid, out);
        return E_NOINTERFACE;
    }

    // --- the services' side ---
    HRESULT next_packet_size(UINT32* frames) {
        if (HRESULT hr = fault("GetNextPacketSize"); FAILED(hr)) return hr;
        *frames = packets.empty() ? 0 : packets.front().frames;
        return S_OK;
    }
    HRESULT capture_buffer(BYTE** data, UINT32* frames, DWORD* flags) {
        *data = nullptr;
        *frames = 0;
        *flags = 0;
        if (holding_) return ++out_of_order, AUDCLNT_E_OUT_OF_ORDER;
        if (HRESULT hr = fault("GetBuffer"); FAILED(hr)) return hr;
        if (packets.empty()) return AUDCLNT_S_BUFFER_EMPTY;
        current_ = std::move(packets.front());
        packets.pop_front();
        if (current_.result != S_OK) return current_.result;
        holding_ = true;
        *frames = current_.frames;
        *flags = current_.flags;
        if (!current_.null_data) *data = reinterpret_cast<BYTE*>(current_.samples.data());
        return S_OK;
    }
    HRESULT release_capture(UINT32 frames) {
        if (!holding_) return ++out_of_order, AUDCLNT_E_OUT_OF_ORDER;
        holding_ = false;
        released.push_back(frames);
        return S_OK;
    }
    HRESULT render_buffer(UINT32 frames, BYTE** data) {
        *data = nullptr;
        if (holding_) return ++out_of_order, AUDCLNT_E_OUT_OF_ORDER;
        if (HRESULT hr = fault("GetBuffer"); FAILED(hr)) return hr;
        if (frames > buffer_frames - queued) return ++out_of_order, AUDCLNT_E_BUFFER_TOO_LARGE;
        std::fill(block_.begin(), block_.end(), 0x55);  // garbage the caller must overwrite
        holding_ = true;
        *data = block_.data();
        return S_OK;
    }
    HRESULT release_render(UINT32 frames, DWORD flags) {
        if (!holding_) return ++out_of_order, AUDCLNT_E_OUT_OF_ORDER;
        if (HRESULT hr = fault("ReleaseBuffer"); FAILED(hr)) return hr;
        holding_ = false;
        const auto* samples = reinterpret_cast<const std::int16_t*>(block_.data());
        rendered.insert(rendered.end(), samples, samples + frames);
        render_flags.push_back(flags);
        queued += frames;
        return S_OK;
    }

private:
    std::map<std::string, int> calls_;
    ScriptedPacket current_;
    bool holding_ = false;
    bool running_ = false;
    std::vector<BYTE> block_;
};

inline HRESULT FakeCaptureService::GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*, UINT64*) {
    return client_.capture_buffer(data, frames, flags);
}
inline HRESULT FakeCaptureService::ReleaseBuffer(UINT32 frames) { return client_.release_capture(frames); }
inline HRESULT FakeCaptureService::GetNextPacketSize(UINT32* frames) { return client_.next_packet_size(frames); }
inline HRESULT FakeRenderService::GetBuffer(UINT32 frames, BYTE** data) { return client_.render_buffer(frames, data); }
inline HRESULT FakeRenderService::ReleaseBuffer(UINT32 frames, DWORD flags) {
    return client_.release_render(frames, flags);
}

// An output device whose audio clients are the test's, one per open, in order.
class FakeClientSystem final : public platform::AudioSystem {
public:
    explicit FakeClientSystem(std::vector<FakeAudioClient*> clients) : clients_(std::move(clients)) {}

    std::vector<platform::OutputDeviceEntry> list_output_devices() override { return {{"Speakers", "speakers"}}; }

    common::Result<std::unique_ptr<platform::OutputDevice>> open_output_device(
        const std::optional<std::string>&) override {
        return std::unique_ptr<platform::OutputDevice>(std::make_unique<Device>(*this));
    }

private:
    class Device final : public platform::OutputDevice {
    public:
        explicit Device(FakeClientSystem& system) : system_(system) {}
        common::Result<std::unique_ptr<platform::LoopbackCapture>> open_loopback() override {
            auto client = system_.next();
            if (!client) return common::make_error("no client left");
            return win::open_capture(win::ComPtr<IAudioClient>(client), win::CaptureSource::loopback);
        }
        common::Result<std::unique_ptr<platform::RenderClient>> open_render(std::chrono::milliseconds buffer) override {
            auto client = system_.next();
            if (!client) return common::make_error("no client left");
            return win::open_render(win::ComPtr<IAudioClient>(client), buffer);
        }

    private:
        FakeClientSystem& system_;
    };

    FakeAudioClient* next() { return next_ < clients_.size() ? clients_[next_++] : nullptr; }

    std::vector<FakeAudioClient*> clients_;
    std::size_t next_ = 0;
};

}  // namespace pylk::testing
