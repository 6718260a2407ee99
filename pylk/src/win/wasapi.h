// The sound seam on Windows Core Audio (WASAPI), in the pieces its tests reach: the
// streams on an activated audio client (so that a test can hand in a client of its own)
// and the endpoint list of one direction. create_audio_system puts them together.
//
// Both streams ask the audio engine for the format the sound rooms work in (48 kHz float
// stereo from a capture, 48 kHz 16-bit mono into a render) and let it convert from and to
// the device's own mix format, whatever that is.
#pragma once

#include "platform/audio.h"

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <chrono>
#include <memory>
#include <vector>

namespace pylk::win {

using Microsoft::WRL::ComPtr;

// What a capture records: what the device plays (an output endpoint's loopback) or what
// it records (an input endpoint, such as a sound server's monitor of an output).
enum class CaptureSource { loopback, endpoint };

// 48 kHz 32-bit float stereo, as captures deliver it.
WAVEFORMATEX capture_format();
// 48 kHz 16-bit mono, as the microphone is rendered.
WAVEFORMATEX render_format();

// A capture on an activated, uninitialised audio client: initialised in shared mode with a
// 100 ms buffer, not yet started. The capture owns the client from here on.
common::Result<std::unique_ptr<platform::LoopbackCapture>> open_capture(ComPtr<IAudioClient> client,
                                                                        CaptureSource source);

// A render stream on an activated, uninitialised audio client, with about `buffer` of room;
// not yet started.
common::Result<std::unique_ptr<platform::RenderClient>> open_render(ComPtr<IAudioClient> client,
                                                                    std::chrono::milliseconds buffer);

// The active endpoints of one direction in the system's order, with their friendly names
// (empty when unreadable); an endpoint without a readable, well-formed id is left out. Empty
// when the endpoints cannot be listed.
std::vector<platform::OutputDeviceEntry> list_endpoints(IMMDeviceEnumerator& enumerator, EDataFlow flow);

// A new device enumerator on the calling thread's apartment, or the failure's text.
common::Result<ComPtr<IMMDeviceEnumerator>> device_enumerator();

}  // namespace pylk::win
