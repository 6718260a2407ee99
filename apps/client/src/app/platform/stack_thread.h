// A short-lived thread with a stack of a given size (work that recurses deeply).
#pragma once

#include "common/result.h"

#include <cstddef>
#include <functional>

namespace nimbra::app::platform {

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it; an error
// (the system's text) when the thread cannot be created.
common::Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work);

}  // namespace nimbra::app::platform
