// What a viewer's browser sends over its WebSocket: text commands ("m,10,20") and
// binary messages (clipboard images, microphone sound). Each is parsed strictly; a
// malformed one is ignored without reply, and never ends the session.
#pragma once

#include "hub/hub.h"
#include "server/app_state.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

namespace pylk {

// A command's arguments, taken one at a time; they are separated by commas.
class ArgReader {
public:
    // `args` is the text after the command name's comma; nothing when the command has none.
    explicit ArgReader(std::optional<std::string_view> args) : rest_(args) {}
    // The next argument as sent (untrimmed); nothing when none is left.
    std::optional<std::string_view> next();

private:
    std::optional<std::string_view> rest_;
};

// The next argument, trimmed of Unicode white space, as a decimal number of that type:
// an optional "+" (for next_i32 also "-"), then digits only, within the type's range.
// Nothing when the argument is missing, empty or unreadable.
std::optional<std::int32_t> next_i32(ArgReader& args);
std::optional<std::uint8_t> next_u8(ArgReader& args);
std::optional<std::uint32_t> next_u32(ArgReader& args);
std::optional<std::uint64_t> next_u64(ArgReader& args);
// The next argument, trimmed, as a finite decimal floating-point number ("-1.5", "2e3").
std::optional<double> next_f64(ArgReader& args);

// Round-trip times of the latest pongs, in ms, oldest first; at most 20.
using RttWindow = std::deque<std::uint32_t>;
inline constexpr std::size_t rtt_window_size = 20;

// Microseconds since the server's start: the stamp of pings and the clock of pongs.
std::uint64_t micros_since(Clock::time_point started, Clock::time_point now);

// Runs one text command of this viewer.
void handle_text_command(const AppState& state, Subscriber& subscriber, std::string_view text, RttWindow& rtt_window,
                         Clock::time_point now = Clock::now());

// Runs one binary message of this viewer: clipboard images (17) and microphone sound
// (18 Opus, 19 PCM); everything else, and everything in a read-only session, is ignored.
void handle_binary_message(const AppState& state, const Subscriber& subscriber, std::vector<std::uint8_t> data);

}  // namespace pylk
