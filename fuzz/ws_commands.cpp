// A viewer's WebSocket messages: text commands (one per line of the input) or, when
// the first byte is odd, one binary message; each input on a session of its own.
#include "fuzz_input.h"
#include "server/ws_commands.h"
#include "support/event_text.h"

#include <boost/asio/io_context.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pylk;
    if (size == 0) return 0;
    boost::asio::io_context io;
    std::shared_ptr<Hub> hub = new_hub().value();
    test_support::DesktopSinks sinks(*hub);
    AppState state;
    state.hub = hub;
    state.started = Clock::now();
    state.audio_enabled = true;
    state.mic_tx = sinks.mic_tx;
    auto [tx, rx] = make_out_queue(io.get_executor());
    auto viewer = hub->subscribe(std::move(tx));
    RttWindow rtt;
    if (data[0] & 1) {
        handle_binary_message(state, *viewer, std::vector<std::uint8_t>(data + 1, data + size));
    } else {
        std::string_view rest = fuzz::as_text(data + 1, size - 1);
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            handle_text_command(state, *viewer, rest.substr(0, end), rtt);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
    (void)sinks.events();
    hub->unsubscribe(viewer->id);
    return 0;
}
