// The body of the thread "input": the one consumer of viewers' InputEvents.
#pragma once

#include "common/channel.h"
#include "hub/input_event.h"
#include "common/result.h"
#include "input/injection.h"
#include "platform/input.h"

#include <chrono>
#include <functional>
#include <memory>

namespace pylk::input {

// Attaches to the input desktop, then applies events in arrival order, merging a
// run of queued moves into the last one. After `idle_after` without events the
// platform may undo temporary changes. Returns when every sender is gone.
void run_input_thread(common::Receiver<InputEvent>& events, InputInjection& injection,
                      std::chrono::milliseconds idle_after = std::chrono::seconds(1));

// Starts the thread "input": `make_platform` runs on it, then run_input_thread. An
// exception from the platform or the injection ends that thread with a line in the
// log, never the process: pylk goes on without input, as when input cannot start,
// and events sent from then on are dropped.
common::Result<common::Sender<InputEvent>> start_input_thread(
    std::function<std::unique_ptr<platform::InputPlatform>()> make_platform, const StreamOrigin& origin,
    InputState state);

}  // namespace pylk::input
