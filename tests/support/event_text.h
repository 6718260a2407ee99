// InputEvents and MicMessages as one line of text each, for tests to compare: what a
// session handed to the desktop services, in a form that reads well in a failure.
#pragma once

#include "common/channel.h"
#include "hub/hub.h"
#include "hub/input_event.h"

#include <optional>
#include <string>
#include <vector>

namespace test_support {

// "move 10 20", "button 1 down", "wheel -1 2", "scroll 1.5 -2", "key 65 up",
// "clip-text \"a,b\"" (a JSON string), "clip-png 89504e47" (hex), "release-all",
// "release-all-at-exit".
std::string event_text(const pylk::InputEvent& event);

// "mic-on 3", "mic-opus 3 0102" (hex), "mic-pcm 3 0102", "mic-off 3".
std::string mic_text(const pylk::MicMessage& message);

std::string hex(const std::vector<std::uint8_t>& bytes);

// Channels standing in for the input and microphone threads of a Hub.
class DesktopSinks {
public:
    // Installs the input channel as the Hub's input_tx; `mic_tx` is for the AppState.
    explicit DesktopSinks(pylk::Hub& hub);
    common::Sender<pylk::MicMessage> mic_tx;
    // What arrived so far as text: the input events, then the microphone messages.
    std::vector<std::string> events();

private:
    using InputChannel = std::pair<common::Sender<pylk::InputEvent>, common::Receiver<pylk::InputEvent>>;
    using MicChannel = std::pair<common::Sender<pylk::MicMessage>, common::Receiver<pylk::MicMessage>>;
    DesktopSinks(pylk::Hub& hub, InputChannel input, MicChannel mic);

    common::Receiver<pylk::InputEvent> input_;
    common::Receiver<pylk::MicMessage> mic_;
};

}  // namespace test_support
