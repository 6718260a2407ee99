#include "input/input_thread.h"

#include "common/log.h"
#include "common/thread_body.h"
#include "platform/virtual_keys.h"

#include <system_error>
#include <thread>
#include <type_traits>

namespace pylk::input {

InputInjection::InputInjection(platform::InputInjector& injector, platform::KeyboardLayout& layout,
                               const StreamOrigin& origin, InputState state)
    : injector_(injector), layout_(layout), origin_(origin), state_(std::move(state)) {}

void InputInjection::send_inputs(std::span<const platform::InputRecord> records) {
    if (records.empty()) return;
    const std::size_t inserted = injector_.send(records);
    if (inserted >= records.size()) return;
    // The input desktop changed under us (to or from the secure desktop): attach to
    // the current one and send the rest once; a second failure loses them.
    injector_.switch_to_input_desktop();
    (void)injector_.send(records.subspan(inserted));
}

void InputInjection::clipboard(ClipboardData data) {
    if (state_.clipboard) {
        state_.clipboard(std::move(data));
        return;
    }
    common::log::get("pylk::input")->debug("no clipboard service on this server; a viewer's clipboard is dropped");
}

void InputInjection::release_all() {
    auto pressed = std::move(state_.pressed_keys);
    state_.pressed_keys.clear();
    for (const auto& [keysym, key] : pressed) send_one(key_input(key.vk, key.extended, platform::key_flag::key_up));

    std::vector<std::uint32_t> modifiers;
    for (const auto& [keysym, code] : state_.held_modifiers) modifiers.push_back(keysym);
    for (auto keysym : modifiers) inject_key(keysym, false);

    for (std::uint8_t n = 1; n < state_.buttons.size(); ++n)
        if (state_.buttons[n]) button(n, false);
}

void InputInjection::inject_event(InputEvent event) {
    std::visit(
        [&](auto&& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Move>) {
                move(e.x, e.y);
            } else if constexpr (std::is_same_v<E, Button>) {
                button(e.button, e.down);
            } else if constexpr (std::is_same_v<E, Wheel>) {
                wheel(e.dx, e.dy);
            } else if constexpr (std::is_same_v<E, Scroll>) {
                scroll(e.dx, e.dy);
            } else if constexpr (std::is_same_v<E, Key>) {
                inject_key(e.code, e.down);
            } else if constexpr (std::is_same_v<E, Clipboard>) {
                clipboard(std::move(e.data));
            } else {
                static_assert(std::is_same_v<E, ReleaseAll> || std::is_same_v<E, ReleaseAllAtExit>);
                release_all();
            }
        },
        std::move(event));
}

void run_input_thread(common::Receiver<InputEvent>& events, InputInjection& injection,
                      std::chrono::milliseconds idle_after) {
    injection.switch_to_input_desktop();
    bool idle_due = false;
    for (;;) {
        std::optional<InputEvent> event;
        if (idle_due) {
            event = events.recv_for(idle_after);
            if (!event) {
                if (events.closed()) return;
                idle_due = false;
                injection.idle();
                continue;
            }
        } else {
            event = events.recv();
            if (!event) return;  // every sender is gone
        }

        // A run of queued moves costs one injection, at the last position; any other
        // event first applies the move that came before it, so nothing is reordered.
        std::optional<InputEvent> pending_move;
        auto take = [&](InputEvent e) {
            if (std::holds_alternative<Move>(e)) {
                pending_move = std::move(e);
                return;
            }
            if (pending_move) {
                injection.inject_event(std::move(*pending_move));
                pending_move.reset();
            }
            injection.inject_event(std::move(e));
        };
        take(std::move(*event));
        while (auto next = events.try_recv()) take(std::move(*next));
        if (pending_move) injection.inject_event(std::move(*pending_move));
        idle_due = true;
    }
}

common::Result<common::Sender<InputEvent>> start_input_thread(
    std::function<std::unique_ptr<platform::InputPlatform>()> make_platform, const StreamOrigin& origin,
    InputState state) {
    auto [tx, rx] = common::make_channel<InputEvent>();
    try {
        std::thread([rx = std::move(rx), make_platform = std::move(make_platform), &origin,
                     state = std::move(state)]() mutable {
            common::run_thread_body(
                "input",
                [&] {
                    auto platform = make_platform();
                    InputInjection injection(*platform, *platform, origin, std::move(state));
                    run_input_thread(rx, injection);
                },
                [](const std::string& error) {
                    common::log::get("pylk::input")->error("input ended: {}; going on without input", error);
                });
        }).detach();
    } catch (const std::system_error& e) {
        return common::make_error(std::string("cannot start the input thread: ") + e.what());
    }
    return std::move(tx);
}

}  // namespace pylk::input
