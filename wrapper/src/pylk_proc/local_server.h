// pylk as a supervised child on the loopback interface: started with a session's options,
// ready once it answers /healthz, its last lines of error output kept, its own exit reported.
#pragma once

#include "common/result.h"
#include "common/text.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::platform {
class ChildProcess;
}

namespace nimbra::pylk_proc {

enum class LogLevel : std::uint8_t { info = 0, warn = 1, error = 2 };

enum class QualityPreset { sharp, balanced, low_bandwidth };
std::string_view quality_word(QualityPreset preset);
void quality_args(QualityPreset preset, std::vector<std::string>& args);

struct LocalServerOptions {
    std::string file_transfers = "upload,download";
    std::vector<std::string> extra_args;
    std::optional<std::filesystem::path> pylk_bin;
    std::uint64_t display_index = 0;
    bool read_only = false;
    bool audio_enabled = true;
    bool show_console = false;
    QualityPreset quality = QualityPreset::balanced;
};

struct LocalServerExit {
    std::string tail;
    std::optional<std::int32_t> code;
    // Which server exited: a restart may already have replaced it.
    std::uint64_t server_id = 0;
};

using ExitChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, LocalServerExit)>;
using SignalChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The child's last 20 lines of error output.
class StderrRing {
public:
    static constexpr std::size_t capacity = 20;
    void push(std::string line);
    std::vector<std::string> lines() const;
    std::string tail() const;  // the last three, oldest first, joined with " | "

private:
    mutable std::mutex mutex_;  // "stderr ring lock"
    std::deque<std::string> lines_;
};

// Splits error output into lines as it arrives: lines end at LF, a CR before it is dropped,
// bytes that are not UTF-8 become U+FFFD (a bad line must not end the capture), and a last
// unterminated line is kept at the end of the stream.
class LineSplitter {
public:
    explicit LineSplitter(StderrRing& ring) : ring_(ring) {}
    void feed(std::string_view bytes);
    void finish();

private:
    StderrRing& ring_;
    std::string pending_;
};

using common::decode_utf8_lossy;

class LocalServer {
public:
    LocalServer() = default;
    LocalServer(LocalServer&&) noexcept;
    LocalServer& operator=(LocalServer&&) noexcept;
    ~LocalServer();

    std::shared_ptr<SignalChannel> kill_signal;
    std::shared_ptr<SignalChannel> exit_confirmation;
    // The kill group (the child's process group); closing it ends the child if it still runs.
    std::shared_ptr<platform::ChildProcess> job;
    std::string password;
    std::optional<std::uint32_t> pid;
    std::uint64_t display_index = 0;
    std::uint16_t port = 0;
    bool read_only = false;
    QualityPreset quality = QualityPreset::balanced;
    std::uint64_t server_id = 0;

private:
    void release();
};

// The arguments of one start, in pylk's order.
std::vector<std::string> server_args(const LocalServerOptions& options, std::uint16_t port);

common::Result<std::filesystem::path> locate_server_binary(const std::optional<std::filesystem::path>& explicit_path);
// The same search with our own executable's folder given (for tests).
common::Result<std::filesystem::path> locate_server_binary(const std::optional<std::filesystem::path>& explicit_path,
                                                           const std::optional<std::filesystem::path>& own_executable);
common::Result<std::uint16_t> reserve_loopback_port();

inline constexpr std::chrono::seconds readiness_timeout{15};
// A free port is free only until pylk binds it: another process may take it in between, and
// pylk then ends at its start. A start tries this many ports before it fails.
inline constexpr int port_attempts = 3;
// Where a start takes each port it tries (reserve_loopback_port when empty).
using PortPicker = std::function<common::Result<std::uint16_t>()>;
// Whether the early exit `exit` says that pylk could not bind `port`: pylk's own words for
// its listener, whatever the system's text after them (in use; on Windows also a port in a
// range the system keeps for itself). Another port is the remedy either way.
bool lost_its_port(const LocalServerExit& exit, std::uint16_t port);

boost::asio::awaitable<common::Result<LocalServer>> start_local_server(const LocalServerOptions& options,
                                                                       std::shared_ptr<ExitChannel> exit_tx = {});
// The same with a shorter readiness deadline, so tests need not wait 15 s.
boost::asio::awaitable<common::Result<LocalServer>> start_local_server(const LocalServerOptions& options,
                                                                       std::shared_ptr<ExitChannel> exit_tx,
                                                                       std::chrono::milliseconds deadline);
// The same with the ports taken from `pick` (tests hand out a port that is taken).
boost::asio::awaitable<common::Result<LocalServer>> start_local_server(const LocalServerOptions& options,
                                                                       std::shared_ptr<ExitChannel> exit_tx,
                                                                       std::chrono::milliseconds deadline,
                                                                       PortPicker pick);
boost::asio::awaitable<void> stop_local_server(LocalServer& server);
void taskkill_process(LocalServer& server);

struct ExitDescription {
    LogLevel level;
    std::string summary;
    std::string detail;
};
ExitDescription describe_server_exit(const LocalServerExit& exit);
std::string early_exit_message(const LocalServerExit& exit);

}  // namespace nimbra::pylk_proc
