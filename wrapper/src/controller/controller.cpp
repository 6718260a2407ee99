#include "controller/controller.h"
#include "controller/session.h"
#include "common/text.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

namespace nimbra::controller {

std::uint64_t now_ms(std::chrono::system_clock::time_point at) {
    const auto since = at.time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

SessionSnapshot initial_snapshot(std::string relay_url, bool read_only, const ControllerEnvironment& environment) {
    SessionSnapshot snapshot;
    snapshot.elevated = environment.is_elevated();
    snapshot.displays = environment.enumerate_displays();
    snapshot.relay_url = std::move(relay_url);
    snapshot.read_only = read_only;
    return snapshot;
}

SessionController new_controller(std::string relay_url, bool read_only, const ControllerEnvironment& environment) {
    auto [state_tx, first_receiver] = async::make_watch(initial_snapshot(std::move(relay_url), read_only, environment));
    SessionController controller{
        std::make_shared<SessionSlot>(),
        std::move(state_tx),
        std::make_shared<SessionController::LogRing>(),
        std::make_shared<SessionController::ChatList>(),
        std::make_shared<std::atomic<std::uint64_t>>(1),
        std::make_shared<SessionController::UpdateTriggerSlot>(),
        environment.clock,
        make_session_hooks(environment),
    };
    // `first_receiver` goes here: receivers come only from subscribe_snapshots.
    return controller;
}

std::pair<UpdateTriggerSender, async::Receiver<Unit>> make_update_trigger_channel() {
    return async::make_channel<Unit>(update_trigger_capacity);
}

void SessionController::push_log(LogLevel level, std::string summary, std::optional<std::string> detail) const {
    // Entries quote what others said (a relay, a server, the system): the page and the copied
    // log show a summary as one line and no control in either field acts as one. A detail's
    // line breaks stay, for the cause written below a message.
    if (common::needs_escaping(summary)) summary = common::escape_controls(summary);
    if (detail && common::needs_escaping(*detail)) detail = common::escape_controls(*detail, true);
    LogEntry entry{next_log_id->fetch_add(1), now_ms(), level, std::move(summary), std::move(detail)};
    std::lock_guard lock(logs->mutex);
    if (logs->entries.size() >= log_ring_capacity) logs->entries.pop_back();
    logs->entries.push_front(std::move(entry));
    const auto count = static_cast<std::uint64_t>(std::count_if(
        logs->entries.begin(), logs->entries.end(), [](const LogEntry& e) { return e.level != LogLevel::info; }));
    // Published while the ring is still locked: a count computed by an earlier push cannot
    // land after this one and leave the snapshot with a stale, smaller figure. The watch's
    // lock takes no other lock, so this order cannot deadlock.
    state_tx.send_modify([count](SessionSnapshot& s) { s.error_count = count; });
}

std::vector<LogEntry> SessionController::get_logs() const {
    std::lock_guard lock(logs->mutex);
    return {logs->entries.begin(), logs->entries.end()};
}

void SessionController::clear_logs() const {
    std::lock_guard lock(logs->mutex);
    logs->entries.clear();
    state_tx.send_modify([](SessionSnapshot& s) {
        s.error_count = 0;
        s.last_error.reset();
    });
}

namespace {

// Cuts `text` to at most `limit` bytes, never inside a UTF-8 sequence; with `mark`, a cut
// text ends in U+2026 (within the limit), so that the reader sees that something is missing.
void cut_text(std::string& text, std::size_t limit, bool mark) {
    if (text.size() <= limit) return;
    constexpr std::string_view ellipsis = "\xE2\x80\xA6";
    std::size_t end = mark && limit >= ellipsis.size() ? limit - ellipsis.size() : limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) --end;
    text.resize(end);
    if (mark && limit >= ellipsis.size()) text += ellipsis;
}

}  // namespace

void bound_chat_message(ChatMessage& message) {
    cut_text(message.id, chat_id_limit, false);
    cut_text(message.sender_role, chat_role_limit, false);
    cut_text(message.sender_name, chat_name_limit, true);
    cut_text(message.text, chat_text_limit, true);
}

void SessionController::push_chat(ChatMessage message, bool count_unread) const {
    bound_chat_message(message);
    {
        std::lock_guard lock(chat->mutex);
        const bool held = std::any_of(chat->messages.begin(), chat->messages.end(),
                                      [&](const ChatMessage& m) { return m.id == message.id; });
        if (held) return;
        if (chat->messages.size() >= chat_capacity) chat->messages.pop_front();
        chat->messages.push_back(std::move(message));
    }
    if (count_unread) {
        state_tx.send_modify([](SessionSnapshot& s) {
            if (s.unread_chat_count != std::numeric_limits<std::uint64_t>::max()) ++s.unread_chat_count;
        });
    }
}

std::vector<ChatMessage> SessionController::get_chat() const {
    std::lock_guard lock(chat->mutex);
    return {chat->messages.begin(), chat->messages.end()};
}

void SessionController::clear_chat() const {
    {
        std::lock_guard lock(chat->mutex);
        chat->messages.clear();
    }
    state_tx.send_modify([](SessionSnapshot& s) { s.unread_chat_count = 0; });
}

void SessionController::mark_chat_read() const {
    state_tx.send_modify([](SessionSnapshot& s) { s.unread_chat_count = 0; });
}

void SessionController::set_update_trigger(UpdateTriggerSender sender) const {
    std::optional<UpdateTriggerSender> previous;
    std::lock_guard lock(update_trigger->mutex);
    previous = std::exchange(update_trigger->sender, std::move(sender));
}

bool SessionController::trigger_update() const {
    std::lock_guard lock(update_trigger->mutex);
    // A full or closed channel loses the trigger; the caller says so to whoever asked.
    return update_trigger->sender && update_trigger->sender->try_send(Unit{}) == async::TrySend::sent;
}

std::optional<UpdateTriggerSender> SessionController::update_trigger_sender() const {
    std::lock_guard lock(update_trigger->mutex);
    return update_trigger->sender;
}

void SessionController::dismiss_elevation_request() const {
    state_tx.send_modify([](SessionSnapshot& s) { s.elevation_requested = false; });
}

LogCallback make_on_log(SessionController controller) {
    return std::make_shared<const std::function<void(LogLevel, std::string, std::optional<std::string>)>>(
        [controller = std::move(controller)](LogLevel level, std::string summary, std::optional<std::string> detail) {
            controller.push_log(level, std::move(summary), std::move(detail));
        });
}

ChatCallback make_on_chat(SessionController controller) {
    return std::make_shared<const std::function<void(ChatMessage)>>(
        [controller = std::move(controller)](ChatMessage message) { controller.push_chat(std::move(message), true); });
}

}  // namespace nimbra::controller
