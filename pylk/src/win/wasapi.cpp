// The sound seam on Windows Core Audio. Output devices are the active render endpoints;
// a loopback capture records what one plays; the microphone renders into one. Every COM
// object sits in a ComPtr, so each way out of a call releases what it obtained, and a
// device lost mid-stream costs nothing but the retry the caller makes.
#include "win/wasapi.h"

#include "common/win/text.h"

#include <propvarutil.h>
// The property keys are defined (not only declared) in this file.
#include <initguid.h>
#include <functiondiscoverykeys_devpkey.h>

namespace pylk::win {
namespace {

constexpr DWORD rate = 48000;

// The engine converts between the stream's format and the device's mix format.
constexpr DWORD convert_flags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
constexpr DWORD loopback_flags = AUDCLNT_STREAMFLAGS_LOOPBACK | convert_flags;

// REFERENCE_TIME counts 100-nanosecond steps.
REFERENCE_TIME reference_time(std::chrono::milliseconds d) { return static_cast<REFERENCE_TIME>(d.count()) * 10000; }

common::Error failure(HRESULT hr) { return common::make_error(common::win::hresult_text(hr)); }

// Text that Windows allocated with CoTaskMemAlloc.
struct TaskMemFree {
    void operator()(void* p) const { ::CoTaskMemFree(p); }
};
using TaskText = std::unique_ptr<wchar_t, TaskMemFree>;

// False for text with an unpaired surrogate, which no UTF-8 text can stand for.
bool well_formed(std::wstring_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c >= 0xdc00 && c <= 0xdfff) return false;
        if (c >= 0xd800 && c <= 0xdbff) {
            if (i + 1 == text.size() || text[i + 1] < 0xdc00 || text[i + 1] > 0xdfff) return false;
            ++i;
        }
    }
    return true;
}

std::string friendly_name(IMMDevice& device) {
    ComPtr<IPropertyStore> store;
    if (FAILED(device.OpenPropertyStore(STGM_READ, &store))) return {};
    PROPVARIANT value;
    ::PropVariantInit(&value);
    if (FAILED(store->GetValue(PKEY_Device_FriendlyName, &value))) return {};
    wchar_t* text = nullptr;
    const HRESULT hr = ::PropVariantToStringAlloc(value, &text);
    ::PropVariantClear(&value);
    const TaskText owned(text);
    if (FAILED(hr) || !text) return {};
    return common::win::narrow(text);
}

class WasapiCapture final : public platform::LoopbackCapture {
public:
    WasapiCapture(ComPtr<IAudioClient> client, ComPtr<IAudioCaptureClient> capture)
        : client_(std::move(client)), capture_(std::move(capture)) {}
    ~WasapiCapture() override { stop(); }

    common::Result<void> start() override {
        if (const HRESULT hr = client_->Start(); FAILED(hr)) return failure(hr);
        started_ = true;
        return {};
    }

    common::Result<std::uint32_t> next_packet_size() override {
        UINT32 frames = 0;
        if (const HRESULT hr = capture_->GetNextPacketSize(&frames); FAILED(hr)) return failure(hr);
        return std::uint32_t{frames};
    }

    common::Result<Packet> get_buffer() override {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        const HRESULT hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        if (FAILED(hr)) return failure(hr);
        // Nothing was handed out, so nothing is to be given back.
        if (hr == AUDCLNT_S_BUFFER_EMPTY) return Packet{};
        held_ = true;
        Packet packet;
        packet.frames = frames;
        // A gap in the stream (the discontinuity flag) still carries real samples; only the
        // silent flag says that the buffer's contents mean nothing.
        packet.silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr;
        if (!packet.silent) packet.data = reinterpret_cast<const float*>(data);
        return packet;
    }

    void release_buffer(std::uint32_t frames) override {
        if (!held_) return;
        held_ = false;
        capture_->ReleaseBuffer(frames);
    }

    void stop() override {
        if (!started_) return;
        started_ = false;
        client_->Stop();
    }

private:
    ComPtr<IAudioClient> client_;
    ComPtr<IAudioCaptureClient> capture_;
    bool started_ = false;
    bool held_ = false;
};

// Nothing here allocates: the render loop calls it for every block.
class WasapiRender final : public platform::RenderClient {
public:
    WasapiRender(ComPtr<IAudioClient> client, ComPtr<IAudioRenderClient> render)
        : client_(std::move(client)), render_(std::move(render)) {}

    common::Result<std::uint32_t> buffer_size() override {
        UINT32 frames = 0;
        if (const HRESULT hr = client_->GetBufferSize(&frames); FAILED(hr)) return failure(hr);
        return std::uint32_t{frames};
    }

    common::Result<std::uint32_t> padding() override {
        UINT32 frames = 0;
        if (const HRESULT hr = client_->GetCurrentPadding(&frames); FAILED(hr)) return failure(hr);
        return std::uint32_t{frames};
    }

    common::Result<std::int16_t*> get_buffer(std::uint32_t frames) override {
        BYTE* data = nullptr;
        if (const HRESULT hr = render_->GetBuffer(frames, &data); FAILED(hr)) return failure(hr);
        if (!data) return common::make_error("the device handed out no buffer");
        return reinterpret_cast<std::int16_t*>(data);
    }

    common::Result<void> release_buffer(std::uint32_t frames) override {
        if (const HRESULT hr = render_->ReleaseBuffer(frames, 0); FAILED(hr)) return failure(hr);
        return {};
    }

    common::Result<void> start() override {
        if (const HRESULT hr = client_->Start(); FAILED(hr)) return failure(hr);
        return {};
    }

private:
    ComPtr<IAudioClient> client_;
    ComPtr<IAudioRenderClient> render_;
};

// Initialises the client in shared mode for this stream and gets the stream's service.
template <class Service>
common::Result<ComPtr<Service>> initialise(IAudioClient& client, DWORD flags, std::chrono::milliseconds buffer,
                                           const WAVEFORMATEX& format) {
    if (const HRESULT hr =
            client.Initialize(AUDCLNT_SHAREMODE_SHARED, flags, reference_time(buffer), 0, &format, nullptr);
        FAILED(hr))
        return failure(hr);
    ComPtr<Service> service;
    if (const HRESULT hr = client.GetService(__uuidof(Service), reinterpret_cast<void**>(service.GetAddressOf()));
        FAILED(hr))
        return failure(hr);
    if (!service) return common::make_error("the audio client handed out no stream service");
    return service;
}

common::Result<ComPtr<IAudioClient>> activate(IMMDevice& device) {
    ComPtr<IAudioClient> client;
    if (const HRESULT hr = device.Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                           reinterpret_cast<void**>(client.GetAddressOf()));
        FAILED(hr))
        return failure(hr);
    return client;
}

class WasapiDevice final : public platform::OutputDevice {
public:
    explicit WasapiDevice(ComPtr<IMMDevice> device) : device_(std::move(device)) {}

    common::Result<std::unique_ptr<platform::LoopbackCapture>> open_loopback() override {
        auto client = activate(*device_.Get());
        if (!client) return client.error_value();
        return open_capture(std::move(*client), CaptureSource::loopback);
    }

    common::Result<std::unique_ptr<platform::RenderClient>> open_render(std::chrono::milliseconds buffer) override {
        auto client = activate(*device_.Get());
        if (!client) return client.error_value();
        return win::open_render(std::move(*client), buffer);
    }

private:
    ComPtr<IMMDevice> device_;
};

// COM for the calling thread, in the multithreaded apartment. A thread that is already in
// a single-threaded one keeps it (the calls work there too) and is not uninitialised.
class Apartment {
public:
    Apartment() : result_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~Apartment() {
        if (SUCCEEDED(result_)) ::CoUninitialize();
    }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

private:
    HRESULT result_;
};

// The objects it hands out hold COM objects of this thread's apartment: they go before it.
class WasapiSystem final : public platform::AudioSystem {
public:
    std::vector<platform::OutputDeviceEntry> list_output_devices() override {
        auto enumerator = device_enumerator();
        if (!enumerator) return {};
        return list_endpoints(*enumerator->Get(), eRender);
    }

    common::Result<std::unique_ptr<platform::OutputDevice>> open_output_device(
        const std::optional<std::string>& id) override {
        auto enumerator = device_enumerator();
        if (!enumerator) return enumerator.error_value();
        ComPtr<IMMDevice> device;
        const HRESULT hr = id ? (*enumerator)->GetDevice(common::win::widen(*id).c_str(), &device)
                              : (*enumerator)->GetDefaultAudioEndpoint(eRender, eConsole, &device);
        if (FAILED(hr)) return failure(hr);
        return std::unique_ptr<platform::OutputDevice>(std::make_unique<WasapiDevice>(std::move(device)));
    }

private:
    Apartment apartment_;
};

}  // namespace

// Fields in order: tag, channels, rate, bytes per second, block alignment, bits, extra bytes.
WAVEFORMATEX capture_format() { return {WAVE_FORMAT_IEEE_FLOAT, 2, rate, rate * 8, 8, 32, 0}; }
WAVEFORMATEX render_format() { return {WAVE_FORMAT_PCM, 1, rate, rate * 2, 2, 16, 0}; }

common::Result<std::unique_ptr<platform::LoopbackCapture>> open_capture(ComPtr<IAudioClient> client,
                                                                        CaptureSource source) {
    using namespace std::chrono_literals;
    const DWORD flags = source == CaptureSource::loopback ? loopback_flags : convert_flags;
    auto capture = initialise<IAudioCaptureClient>(*client.Get(), flags, 100ms, capture_format());
    if (!capture) return capture.error_value();
    return std::unique_ptr<platform::LoopbackCapture>(
        std::make_unique<WasapiCapture>(std::move(client), std::move(*capture)));
}

common::Result<std::unique_ptr<platform::RenderClient>> open_render(ComPtr<IAudioClient> client,
                                                                    std::chrono::milliseconds buffer) {
    auto render = initialise<IAudioRenderClient>(*client.Get(), convert_flags, buffer, render_format());
    if (!render) return render.error_value();
    return std::unique_ptr<platform::RenderClient>(
        std::make_unique<WasapiRender>(std::move(client), std::move(*render)));
}

std::vector<platform::OutputDeviceEntry> list_endpoints(IMMDeviceEnumerator& enumerator, EDataFlow flow) {
    std::vector<platform::OutputDeviceEntry> out;
    ComPtr<IMMDeviceCollection> endpoints;
    if (FAILED(enumerator.EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &endpoints))) return out;
    UINT count = 0;
    if (FAILED(endpoints->GetCount(&count))) return out;
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> device;
        if (FAILED(endpoints->Item(i, &device)) || !device) continue;
        wchar_t* id = nullptr;
        const HRESULT hr = device->GetId(&id);
        const TaskText owned(id);
        if (FAILED(hr) || !id || !well_formed(id)) continue;
        out.push_back({friendly_name(*device.Get()), common::win::narrow(id)});
    }
    return out;
}

common::Result<ComPtr<IMMDeviceEnumerator>> device_enumerator() {
    ComPtr<IMMDeviceEnumerator> enumerator;
    if (const HRESULT hr =
            ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                               reinterpret_cast<void**>(enumerator.GetAddressOf()));
        FAILED(hr))
        return failure(hr);
    return enumerator;
}

}  // namespace pylk::win

namespace pylk::platform {

// The name is for sound servers that show their clients; Windows has nothing to show it in.
std::unique_ptr<AudioSystem> create_audio_system(std::string_view) { return std::make_unique<win::WasapiSystem>(); }

}  // namespace pylk::platform
