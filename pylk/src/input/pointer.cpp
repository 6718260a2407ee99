// Pointer moves, buttons, wheel notches and pixel scrolling as mouse records.
#include "common/numeric.h"
#include "input/injection.h"

#include <algorithm>
#include <cmath>

namespace pylk::input {
namespace {

using platform::MouseRecord;
namespace mouse_flag = platform::mouse_flag;

struct ButtonFlags {
    std::uint32_t down, up;
    std::int32_t data;
};

// The buttons that send anything; the others are only tracked.
std::optional<ButtonFlags> button_flags(std::uint8_t number) {
    switch (number) {
        case 1:
            return ButtonFlags{mouse_flag::left_down, mouse_flag::left_up, 0};
        case 2:
            return ButtonFlags{mouse_flag::middle_down, mouse_flag::middle_up, 0};
        case 3:
            return ButtonFlags{mouse_flag::right_down, mouse_flag::right_up, 0};
        case 8:
            return ButtonFlags{mouse_flag::x_down, mouse_flag::x_up, platform::xbutton1};
        case 9:
            return ButtonFlags{mouse_flag::x_down, mouse_flag::x_up, platform::xbutton2};
        default:
            return std::nullopt;
    }
}

// Vertical first; an axis with nothing to send gets no record.
std::vector<platform::InputRecord> wheel_records(std::int32_t horizontal, std::int32_t vertical) {
    std::vector<platform::InputRecord> records;
    if (vertical != 0) records.push_back(MouseRecord{0, 0, vertical, mouse_flag::wheel});
    if (horizontal != 0) records.push_back(MouseRecord{0, 0, horizontal, mouse_flag::hwheel});
    return records;
}

}  // namespace

MouseRecord move_record(std::int32_t x, std::int32_t y, const std::optional<StreamRect>& stream,
                        const platform::ScreenRect& screen) {
    std::int64_t max_x = 0, max_y = 0, left = 0, top = 0;
    if (stream) {
        // A display is never published with a zero size; should one be, it acts as one pixel.
        max_x = std::max<std::int64_t>(stream->width, 1) - 1;
        max_y = std::max<std::int64_t>(stream->height, 1) - 1;
        left = stream->left;
        top = stream->top;
    }
    const std::int64_t px = std::clamp<std::int64_t>(x, 0, max_x);
    const std::int64_t py = std::clamp<std::int64_t>(y, 0, max_y);
    const auto ax = static_cast<std::int32_t>(px + left - screen.left);
    const auto ay = static_cast<std::int32_t>(py + top - screen.top);
    // 65536 and the added half put the pointer in the middle of its pixel after the
    // platform scales back.
    const std::int64_t nx = (std::int64_t{ax} * 65536 + 32768) / std::max<std::int64_t>(screen.width, 1);
    const std::int64_t ny = (std::int64_t{ay} * 65536 + 32768) / std::max<std::int64_t>(screen.height, 1);
    return MouseRecord{static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny), 0,
                       mouse_flag::move | mouse_flag::virtual_desk | mouse_flag::absolute};
}

void InputInjection::move(std::int32_t x, std::int32_t y) {
    const auto stream = origin_.current();
    send_one(move_record(x, y, stream, injector_.virtual_screen()));
}

void InputInjection::button(std::uint8_t number, bool down) {
    if (number >= state_.buttons.size()) return;
    if (state_.buttons[number] == down) return;  // a repeated press, or a release of a button that is up
    state_.buttons[number] = down;
    if (auto flags = button_flags(number)) send_one(MouseRecord{0, 0, flags->data, down ? flags->down : flags->up});
}

void InputInjection::wheel(std::int32_t dx, std::int32_t dy) {
    // A positive dy scrolls down, which is the wheel turned toward the user: negative.
    const auto vertical = -std::clamp(dy, -20, 20) * platform::wheel_delta;
    const auto horizontal = std::clamp(dx, -20, 20) * platform::wheel_delta;
    const auto records = wheel_records(horizontal, vertical);
    if (!records.empty()) send_inputs(records);
}

void InputInjection::scroll(double dx, double dy) {
    // Not-a-number or infinite pixels would poison the kept fractions for good.
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    const double per_notch = state_.px_per_notch >= 1.0 ? state_.px_per_notch : 1.0;
    const double f = platform::wheel_delta / per_notch;
    const double ax = state_.scroll_remainder_x + f * dx;
    const double ay = state_.scroll_remainder_y - f * dy;
    if (!std::isfinite(ax) || !std::isfinite(ay)) return;
    const double tx = std::trunc(ax), ty = std::trunc(ay);
    state_.scroll_remainder_x = ax - tx;
    state_.scroll_remainder_y = ay - ty;
    const auto records = wheel_records(common::saturate<std::int32_t>(tx), common::saturate<std::int32_t>(ty));
    if (!records.empty()) send_inputs(records);
}

}  // namespace pylk::input
