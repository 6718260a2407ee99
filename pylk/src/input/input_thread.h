// The body of the thread "input": the one consumer of viewers' InputEvents.
#pragma once

#include "common/channel.h"
#include "hub/input_event.h"
#include "input/injection.h"

#include <chrono>

namespace pylk::input {

// Attaches to the input desktop, then applies events in arrival order, merging a
// run of queued moves into the last one. After `idle_after` without events the
// platform may undo temporary changes. Returns when every sender is gone.
void run_input_thread(common::Receiver<InputEvent>& events, InputInjection& injection,
                      std::chrono::milliseconds idle_after = std::chrono::seconds(1));

}  // namespace pylk::input
