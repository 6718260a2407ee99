// Waiting on a socket without reading from it: the platform sides of the test clients.
#pragma once

#include <chrono>
#include <cstdint>

namespace test_support {

// True once a read of `native` (a socket's native_handle()) would not wait: bytes, the
// peer's end or a failure are there. False when `timeout` passed first.
bool wait_readable(std::uintptr_t native, std::chrono::milliseconds timeout);

}  // namespace test_support
