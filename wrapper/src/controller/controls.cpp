// The controls of a running session: options of the local server (each a restart that
// starts the new server before it stops the old one), auto-accept, and the messages to the relay.
#include "controller/session.h"

#include "controller/log.h"
#include "common/random.h"
#include "common/text.h"

#include <fmt/format.h>

namespace nimbra::controller {

namespace asio = boost::asio;

namespace {

enum class Restarted { read_only, audio, display };

// The user's log keeps each change of what the supporter may do, in the words of the window.
void log_control_mode(const SessionController& controller, bool read_only) {
    controller.push_log(LogLevel::info, read_only ? "Nur Ansicht – keine Eingaben erlaubt" : "Maus & Tastatur erlaubt");
}

// Starts a server with the changed options, moves the session onto it and stops the old
// one, all under the slot lock the caller holds. Nothing changes when the start fails.
asio::awaitable<common::Result<SessionSnapshot>> restart_server(const SessionController& controller,
                                                                SessionSlot::Guard guard, Restarted what,
                                                                pylk_proc::LocalServerOptions options,
                                                                std::vector<DisplayInfo> displays = {}) {
    ActiveSession& session = **guard;
    auto started =
        co_await pylk_proc::start_local_server(options, session.exit_tx, controller.hooks->readiness_timeout);
    if (!started) co_return started.error_value();
    session.local_target->replace(started->port, started->password);
    pylk_proc::LocalServer old = std::exchange(session.server, std::move(*started));
    const pylk_proc::LocalServerOptions applied = options;
    session.options = std::move(options);
    switch (what) {
        case Restarted::read_only:
            session.read_only_tx.send(applied.read_only);
            break;
        case Restarted::display:
            send_display_state(session.display_tx, DisplayState{displays, applied.display_index});
            break;
        case Restarted::audio:
            break;
    }
    co_await pylk_proc::stop_local_server(old);
    switch (what) {
        case Restarted::read_only:
            controller.state_tx.send_modify([&](SessionSnapshot& s) { s.read_only = applied.read_only; });
            log()->info("switched local pylk mode without dropping session read_only={}", applied.read_only);
            log_control_mode(controller, applied.read_only);
            break;
        case Restarted::audio:
            controller.state_tx.send_modify([&](SessionSnapshot& s) { s.audio_enabled = applied.audio_enabled; });
            break;
        case Restarted::display:
            set_displays(controller.state_tx, std::move(displays), applied.display_index);
            log()->info("switched local pylk display without dropping session display_index={}", applied.display_index);
            break;
    }
    SessionSnapshot snapshot = controller.snapshot();
    { [[maybe_unused]] auto dropped = std::move(old); }
    co_return snapshot;
}

// A clone of the session's control sender, or nothing without a session.
asio::awaitable<std::optional<async::Sender<ControlMsg>>> control_sender(const SessionController& controller) {
    auto guard = co_await controller.session->lock();
    if (!guard->has_value()) co_return std::nullopt;
    co_return (*guard)->control_tx;
}

// UTF-8 scalar values of a text whose invalid bytes were replaced beforehand.
template <class F>
void for_each_scalar(std::string_view text, F&& f) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (i + length > text.size()) length = text.size() - i;
        std::uint32_t scalar = lead;
        if (length == 2) scalar = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
        f(text.substr(i, length), scalar);
        i += length;
    }
}

}  // namespace

std::string sanitize_chat_text(std::string_view text) {
    const std::string valid = pylk_proc::decode_utf8_lossy(text);
    const std::string_view trimmed = common::trim_unicode_space(valid);
    std::string out;
    std::size_t kept = 0;
    for_each_scalar(trimmed, [&](std::string_view bytes, std::uint32_t scalar) {
        if (kept >= 1000) return;
        const bool control = scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F);
        if (control && scalar != 0x0A) return;
        out.append(bytes);
        ++kept;
    });
    return out;
}

namespace {

// Read-only and audio: a restart only when the server runs with the other value.
asio::awaitable<common::Result<SessionSnapshot>> set_server_flag(SessionController controller, Restarted what,
                                                                 bool value) {
    auto field = [what](auto& holder) -> bool& {
        return what == Restarted::read_only ? holder.read_only : holder.audio_enabled;
    };
    auto guard = co_await controller.session->lock();
    if (!guard->has_value()) {
        bool changed = false;
        controller.state_tx.send_modify([&](SessionSnapshot& s) {
            changed = field(s) != value;
            field(s) = value;
        });
        if (changed && what == Restarted::read_only) log_control_mode(controller, value);
        co_return controller.snapshot();
    }
    // The read-only test asks the running server, the audio test its options.
    const bool current = what == Restarted::read_only ? (*guard)->server.read_only : (*guard)->options.audio_enabled;
    if (current == value) co_return controller.snapshot();
    auto options = (*guard)->options;
    field(options) = value;
    co_return co_await restart_server(controller, std::move(guard), what, std::move(options));
}

}  // namespace

asio::awaitable<common::Result<SessionSnapshot>> set_read_only(SessionController controller, bool read_only) {
    co_return co_await set_server_flag(std::move(controller), Restarted::read_only, read_only);
}

asio::awaitable<common::Result<SessionSnapshot>> set_audio_enabled(SessionController controller, bool audio_enabled) {
    co_return co_await set_server_flag(std::move(controller), Restarted::audio, audio_enabled);
}

asio::awaitable<common::Result<SessionSnapshot>> switch_display(SessionController controller, std::uint64_t requested) {
    auto displays = controller.hooks->enumerate_displays();
    const std::uint64_t index = requested < displays.size() ? requested : 0;
    auto guard = co_await controller.session->lock();
    if (!guard->has_value()) {
        set_displays(controller.state_tx, std::move(displays), index);
        co_return controller.snapshot();
    }
    ActiveSession& session = **guard;
    if (session.server.display_index == index) {
        DisplayState wanted{displays, index};
        if (!(session.display_tx.borrow() == wanted)) send_display_state(session.display_tx, std::move(wanted));
        set_displays(controller.state_tx, std::move(displays), index);
        co_return controller.snapshot();
    }
    auto options = session.options;
    options.display_index = index;
    co_return co_await restart_server(controller, std::move(guard), Restarted::display, std::move(options),
                                      std::move(displays));
}

asio::awaitable<SessionSnapshot> set_auto_accept(SessionController controller, bool auto_accept) {
    {
        auto guard = co_await controller.session->lock();
        if (guard->has_value()) (*guard)->auto_accept_tx.send(auto_accept);
    }
    set_auto_accept_state(controller.state_tx, auto_accept);
    co_return controller.snapshot();
}

asio::awaitable<common::Result<ChatMessage>> send_chat(SessionController controller, std::string text) {
    std::string sanitized = sanitize_chat_text(text);
    if (sanitized.empty()) co_return common::make_error("Nachricht darf nicht leer sein.");

    ChatMessage message;
    message.id = common::random_hex(8);
    message.sender_role = "customer";
    if (std::string user = controller.hooks->user_name(); !user.empty()) message.sender_name = std::move(user);
    else if (auto host = controller.hooks->host_name()) message.sender_name = std::move(*host);
    else message.sender_name = "Anwender";
    message.text = std::move(sanitized);
    message.ts_ms = controller.now_ms();

    auto control = co_await control_sender(controller);
    if (!control) co_return common::make_error("Keine aktive Verbindung zum Support-Server.");
    ControlMsg outgoing = control::Chat{message};
    auto sent = co_await control->send(std::move(outgoing));
    if (!sent) co_return common::make_error(sent.error());
    controller.push_chat(message, false);
    co_return message;
}

asio::awaitable<SessionSnapshot> disconnect_viewers(SessionController controller) {
    if (auto control = co_await control_sender(controller)) {
        ControlMsg outgoing = control::DisconnectViewers{};
        [[maybe_unused]] auto sent = co_await control->send(std::move(outgoing));
    }
    controller.clear_chat();
    clear_pending_request(controller.state_tx);
    controller.push_log(LogLevel::info, "Aktive Support-Verbindung getrennt");
    co_return controller.snapshot();
}

asio::awaitable<SessionSnapshot> respond_session_request(SessionController controller, std::string request_id,
                                                         bool accepted) {
    bool delivered = false;
    if (auto control = co_await control_sender(controller)) {
        ControlMsg outgoing = control::SessionDecision{request_id, accepted};
        delivered = (co_await control->send(std::move(outgoing))).ok();
    }
    // A late answer to an older request must not clear a newer one.
    controller.state_tx.send_modify([&](SessionSnapshot& s) {
        if (s.pending_request && s.pending_request->request_id == request_id) s.pending_request.reset();
    });
    if (delivered)
        controller.push_log(LogLevel::info, accepted ? "Support-Anfrage angenommen" : "Support-Anfrage abgelehnt");
    else controller.push_log(LogLevel::warn, "Antwort auf die Support-Anfrage konnte nicht zugestellt werden");
    co_return controller.snapshot();
}

}  // namespace nimbra::controller
