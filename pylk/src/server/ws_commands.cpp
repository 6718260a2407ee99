#include "server/ws_commands.h"

#include "common/text.h"
#include "options/options.h"
#include "video/video.h"

#include <algorithm>
#include <cmath>

namespace pylk {
namespace {

std::optional<std::string_view> next_trimmed(ArgReader& args) {
    auto piece = args.next();
    if (!piece) return std::nullopt;
    return common::trim_unicode_space(*piece);
}

template <class T>
std::optional<T> next_unsigned(ArgReader& args) {
    auto piece = next_trimmed(args);
    if (!piece) return std::nullopt;
    auto value = parse_unsigned(*piece, std::numeric_limits<T>::digits);
    if (!value) return std::nullopt;
    return static_cast<T>(*value);
}

// A switch is on only when the text after the name's comma is exactly "1".
bool switch_on(std::optional<std::string_view> args) { return args == "1"; }

void ack(const AppState& state, Subscriber& subscriber, ArgReader& args) {
    auto frame = next_u32(args);
    if (!frame) return;
    record_ack(subscriber, *frame);
    state.hub->wake();
}

void video(const AppState& state, Subscriber& subscriber, bool on) {
    if (on) {
        subscriber.in_flight.lock()->clear();
        subscriber.synced = false;
        subscriber.want_keyframe = true;
        subscriber.video = true;
    } else {
        subscriber.video = false;
    }
    state.hub->wake();
}

void resize(const AppState& state, ArgReader& args) {
    auto width = next_u32(args);
    auto height = next_u32(args);
    Hub& hub = *state.hub;
    std::lock_guard limit_lock(hub.resize_limit_lock);
    if (!width || !height || !hub.resize_limit) return;
    Size fitted = fit_display_mode(*width, *height, hub.resize_limit->width, hub.resize_limit->height);
    {
        auto request = hub.resize_request.lock();
        Size streamed{hub.width.load(), hub.height.load()};
        // Asking for the size already streamed withdraws a pending request.
        *request = fitted == streamed ? std::nullopt : std::optional<Size>(fitted);
    }
    hub.wake();
}

void pong(const AppState& state, Subscriber& subscriber, ArgReader& args, RttWindow& window, Clock::time_point now) {
    auto stamp = next_u64(args);
    if (!stamp) return;
    std::uint64_t now_us = micros_since(state.started, now);
    std::uint64_t elapsed_ms = (now_us > *stamp ? now_us - *stamp : 0) / 1000;
    std::uint32_t rtt = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(elapsed_ms, 1, UINT32_MAX));
    window.push_back(rtt);
    if (window.size() > rtt_window_size) window.pop_front();
    subscriber.min_rtt_ms = *std::min_element(window.begin(), window.end());
}

void microphone(const AppState& state, const Subscriber& subscriber, bool on) {
    if (!state.mic_tx) return;
    if (on) {
        state.mic_tx->send(mic::On{subscriber.id});
    } else {
        state.mic_tx->send(mic::Off{subscriber.id});
    }
}

// Commands that leave the desktop alone, carried out in read-only sessions too.
bool allowed_read_only(std::string_view name) {
    return name == "a" || name == "v" || name == "au" || name == "kf" || name == "po";
}

}  // namespace

std::optional<std::string_view> ArgReader::next() {
    if (!rest_) return std::nullopt;
    auto comma = rest_->find(',');
    std::string_view piece = rest_->substr(0, comma);
    if (comma == std::string_view::npos) {
        rest_.reset();
    } else {
        rest_->remove_prefix(comma + 1);
    }
    return piece;
}

std::optional<std::int32_t> next_i32(ArgReader& args) {
    auto piece = next_trimmed(args);
    if (!piece) return std::nullopt;
    if (!piece->starts_with('-')) {
        auto value = parse_unsigned(*piece, 31);
        if (!value) return std::nullopt;
        return static_cast<std::int32_t>(*value);
    }
    piece->remove_prefix(1);
    if (piece->starts_with('+')) return std::nullopt;  // one sign at most
    auto magnitude = parse_unsigned(*piece, 32);
    if (!magnitude || *magnitude > std::uint64_t{1} << 31) return std::nullopt;
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude));
}

std::optional<std::uint8_t> next_u8(ArgReader& args) { return next_unsigned<std::uint8_t>(args); }
std::optional<std::uint32_t> next_u32(ArgReader& args) { return next_unsigned<std::uint32_t>(args); }
std::optional<std::uint64_t> next_u64(ArgReader& args) { return next_unsigned<std::uint64_t>(args); }

std::optional<double> next_f64(ArgReader& args) {
    auto piece = next_trimmed(args);
    if (!piece) return std::nullopt;
    // Infinities and NaN would reach the input thread's integer arithmetic.
    auto value = parse_decimal_number(*piece);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

std::uint64_t micros_since(Clock::time_point started, Clock::time_point now) {
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - started).count();
    return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

void handle_text_command(const AppState& state, Subscriber& subscriber, std::string_view text, RttWindow& rtt_window,
                         Clock::time_point now) {
    auto comma = text.find(',');
    std::string_view name = text.substr(0, comma);
    std::optional<std::string_view> rest;
    if (comma != std::string_view::npos) rest = text.substr(comma + 1);
    if (name.empty() || name.size() > 2) return;
    if (state.read_only && !allowed_read_only(name)) return;

    Hub& hub = *state.hub;
    ArgReader args(rest);
    if (name == "a") {
        ack(state, subscriber, args);
    } else if (name == "b") {
        auto button = next_u8(args);
        auto down = next_u8(args);
        if (button && down) hub.send_input(input::Button{*button, *down == 1});
    } else if (name == "c") {
        hub.send_input(input::Clipboard{ClipText{std::string(rest.value_or(""))}});
    } else if (name == "k") {
        auto code = next_u32(args);
        auto down = next_u8(args);
        if (code && down) hub.send_input(input::Key{*code, *down == 1});
    } else if (name == "m") {
        auto x = next_i32(args);
        auto y = next_i32(args);
        if (x && y) hub.send_input(input::Move{*x, *y});
    } else if (name == "r") {
        hub.send_input(input::ReleaseAll{});
    } else if (name == "s") {
        auto dx = next_i32(args);
        auto dy = next_i32(args);
        if (dx && dy) hub.send_input(input::Wheel{*dx, *dy});
    } else if (name == "sp") {
        auto dx = next_f64(args);
        auto dy = next_f64(args);
        if (dx && dy) hub.send_input(input::Scroll{*dx, *dy});
    } else if (name == "v") {
        video(state, subscriber, switch_on(rest));
    } else if (name == "au") {
        subscriber.audio = switch_on(rest) && state.audio_enabled;
    } else if (name == "mi") {
        microphone(state, subscriber, switch_on(rest));
    } else if (name == "sz") {
        if (state.resize_enabled) resize(state, args);
    } else if (name == "kf") {
        subscriber.synced = false;
        subscriber.want_keyframe = true;
        hub.wake();
    } else if (name == "po") {
        pong(state, subscriber, args, rtt_window, now);
    }
}

void handle_binary_message(const AppState& state, const Subscriber& subscriber, std::vector<std::uint8_t> data) {
    if (state.read_only || data.size() < 2) return;
    const std::uint8_t kind = data[0];
    switch (kind) {
        case 17:  // a PNG image for the desktop's clipboard
            state.hub->send_input(input::Clipboard{ClipPng{{data.begin() + 1, data.end()}}});
            break;
        case 18:  // one Opus packet of the viewer's microphone
        case 19:  // 16-bit PCM of the viewer's microphone
            if (!state.mic_tx) break;
            data.erase(data.begin());
            if (kind == 18) {
                state.mic_tx->send(mic::Opus{subscriber.id, make_shared_bytes(std::move(data))});
            } else {
                state.mic_tx->send(mic::Pcm{subscriber.id, make_shared_bytes(std::move(data))});
            }
            break;
        default:
            break;
    }
}

}  // namespace pylk
