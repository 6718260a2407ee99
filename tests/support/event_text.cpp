#include "support/event_text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace test_support {

namespace {
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

const char* state(bool down) { return down ? "down" : "up"; }
}  // namespace

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

std::string event_text(const pylk::InputEvent& event) {
    namespace in = pylk::input;
    return std::visit(
        Overloaded{
            [](const in::Move& e) { return fmt::format("move {} {}", e.x, e.y); },
            [](const in::Button& e) { return fmt::format("button {} {}", e.button, state(e.down)); },
            [](const in::Wheel& e) { return fmt::format("wheel {} {}", e.dx, e.dy); },
            [](const in::Scroll& e) { return fmt::format("scroll {} {}", e.dx, e.dy); },
            [](const in::Key& e) { return fmt::format("key {} {}", e.code, state(e.down)); },
            [](const in::Clipboard& e) {
                if (auto* text = std::get_if<pylk::ClipText>(&e.data))
                    return "clip-text " +
                           nlohmann::json(text->text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                return "clip-png " + hex(std::get<pylk::ClipPng>(e.data).png);
            },
            [](const in::ReleaseAll&) { return std::string("release-all"); },
            [](const in::ReleaseAllAtExit&) { return std::string("release-all-at-exit"); },
        },
        event);
}

std::string mic_text(const pylk::MicMessage& message) {
    namespace mic = pylk::mic;
    return std::visit(Overloaded{
                          [](const mic::On& m) { return fmt::format("mic-on {}", m.client); },
                          [](const mic::Opus& m) { return fmt::format("mic-opus {} {}", m.client, hex(*m.data)); },
                          [](const mic::Pcm& m) { return fmt::format("mic-pcm {} {}", m.client, hex(*m.data)); },
                          [](const mic::Off& m) { return fmt::format("mic-off {}", m.client); },
                      },
                      message);
}

DesktopSinks::DesktopSinks(pylk::Hub& hub)
    : DesktopSinks(hub, common::make_channel<pylk::InputEvent>(), common::make_channel<pylk::MicMessage>()) {}

DesktopSinks::DesktopSinks(pylk::Hub& hub, InputChannel input, MicChannel mic)
    : mic_tx(std::move(mic.first)), input_(std::move(input.second)), mic_(std::move(mic.second)) {
    *hub.input_tx.lock() = std::move(input.first);
}

std::vector<std::string> DesktopSinks::events() {
    std::vector<std::string> out;
    while (auto e = input_.try_recv()) out.push_back(event_text(*e));
    while (auto m = mic_.try_recv()) out.push_back(mic_text(*m));
    return out;
}

}  // namespace test_support
