// The desktop input and audio services that start-up starts and sessions feed: the
// cursor and clipboard watchers, the input thread, system audio and the microphone.
// Each runs on native threads of its own and reaches viewers through the Hub.
#pragma once

#include "common/channel.h"
#include "common/result.h"
#include "hub/hub.h"
#include "hub/input_event.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pylk {

struct ClipboardState;  // shared by the clipboard and input threads

// What start_desktop_watchers hands to start_input.
struct ClipboardHandle {
    std::shared_ptr<Hub> hub;
    std::shared_ptr<ClipboardState> state;
    bool browser_to_pc = false;  // the input thread writes viewers' clipboard only when set
};

// Starts the thread "cursor" and, with `pc_to_browser`, the thread "clipboard".
common::Result<ClipboardHandle> start_desktop_watchers(const std::optional<std::string>& display,
                                                       std::shared_ptr<Hub> hub, bool browser_to_pc,
                                                       bool pc_to_browser);

// Starts the thread "input"; the result is the sending end that start-up keeps in the
// Hub's input_tx. The thread ends when every sender is gone.
common::Result<common::Sender<InputEvent>> start_input(const std::optional<std::string>& display,
                                                       std::optional<ClipboardHandle> clipboard, double px_per_notch);

// Puts a viewer's clipboard contents onto the desktop's clipboard (the input thread
// calls it for each clipboard event), unless browser-to-desktop copying is off.
void set_clipboard(const ClipboardHandle& handle, ClipboardData data);

// Starts the thread "audio": loopback capture of the output device ("output.monitor":
// the default one), Opus at `bitrate` bit/s to the viewers with audio on. An error
// means the service could not start at all; capture errors later are retried.
common::Result<void> start_audio(const std::string& device, std::int32_t bitrate, std::shared_ptr<Hub> hub);

// The output device to play the viewers' microphone into, or none (logged).
std::optional<std::string> pick_mic_device(const std::optional<std::string>& requested);

// Starts the threads "mic-out" and "mic"; the sender becomes AppState's mic_tx.
common::Result<common::Sender<MicMessage>> start_microphone(const std::string& device_id, std::shared_ptr<Hub> hub);

// Queues {"t":"mic","on":…} to the subscriber with that client id, if it is still there.
void send_mic_state(Hub& hub, std::uint64_t client, bool on);

}  // namespace pylk
