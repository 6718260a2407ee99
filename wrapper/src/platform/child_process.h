// A child process in its own kill group: created on one long-lived spawner thread, its
// exit awaited without blocking, and killed only through a handle that cannot name
// another process once the child is gone.
#pragma once

#include "common/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nimbra::platform {

struct SpawnRequest {
    std::filesystem::path program;
    std::vector<std::string> args;
    // Set on top of our own environment (replacing a variable of the same name).
    std::vector<std::pair<std::string, std::string>> extra_env;
    // True: standard error becomes a pipe that `read_error_output` reads and standard output
    // goes to the null device. False: both are shared with us.
    bool capture_error_output = true;
};

class ChildProcess {
public:
    virtual ~ChildProcess() = default;

    virtual std::uint32_t pid() const = 0;

    // Returns when the child has ended (true) or the wait was cancelled or failed (false);
    // the child is not reaped, so its id and group stay ours.
    virtual boost::asio::awaitable<bool> wait_until_ended() = 0;
    // Kills what is left of the child's group and reaps the child: its exit code, 128 + N for
    // a death by signal N, nothing when reaping failed or was done before. Blocks until the
    // child has ended.
    virtual std::optional<int> reap() = 0;

    // The next bytes of the child's error output; 0 at the end of the stream or on an error.
    virtual boost::asio::awaitable<std::size_t> read_error_output(std::span<char> into) = 0;
    virtual bool has_error_output() const = 0;

    // Whether the child itself holds the listening TCP socket of this loopback port (and not
    // some other process that took the port first).
    virtual bool listens_on(std::uint16_t port) const = 0;

    // Asks the whole group to end (SIGTERM-like); does nothing once the child is reaped.
    virtual void request_stop() = 0;
    // Ends the child and its group at once; does nothing once the child is reaped.
    virtual void force_kill() = 0;
};

// Starts the child. The error is the system's error text.
common::Result<std::shared_ptr<ChildProcess>> spawn_child(const boost::asio::any_io_executor& executor,
                                                          const SpawnRequest& request);

// The path of our own executable, when it can be read.
std::optional<std::filesystem::path> current_executable();

}  // namespace nimbra::platform
