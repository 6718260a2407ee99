#include "console.h"

#include "tunnel/control_json.h"

#include <fmt/format.h>

#include <charconv>

namespace nimbra::relay {
namespace {

constexpr std::string_view usage = "usage: control N JSON | session CODE JSON";

// The connection serving `code` now: 0 when no PC does.
std::uint64_t connection_of_code(const Relay& relay, std::string_view code) {
    for (const auto& session : relay.sessions())
        if (!session.closed && session.session_code == code) return session.connection;
    return 0;
}

}  // namespace

CommandOutcome run_command(Relay& relay, std::string_view line) {
    const auto verb_end = line.find(' ');
    const auto address_end = verb_end == std::string_view::npos ? verb_end : line.find(' ', verb_end + 1);
    if (address_end == std::string_view::npos) return {false, std::string(usage)};
    const std::string_view verb = line.substr(0, verb_end);
    const std::string_view address = line.substr(verb_end + 1, address_end - verb_end - 1);
    const std::string_view json = line.substr(address_end + 1);
    std::uint64_t id = 0;
    if (verb == "control") {
        const auto [end, ec] = std::from_chars(address.data(), address.data() + address.size(), id);
        if (ec != std::errc() || end != address.data() + address.size()) return {false, std::string(usage)};
    } else if (verb == "session") {
        id = connection_of_code(relay, address);
        if (id == 0) return {false, fmt::format("no PC serves session {}", address)};
    } else {
        return {false, fmt::format("unknown command: {}", line)};
    }
    auto message = tunnel::read_control_msg(json);
    if (!message) return {false, fmt::format("not a control message: {}", message.error())};
    if (!relay.send_control(id, *message)) return {false, fmt::format("connection {} cannot take it", id)};
    return {true, fmt::format("sent to connection {}", id)};
}

}  // namespace nimbra::relay
