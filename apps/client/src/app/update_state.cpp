#include "app/update_state.h"

#include "common/json.h"
#include "nimbra/version.h"
#include "shell/shell.h"

#include <array>

namespace nimbra::app {

std::string_view update_phase_word(UpdatePhase phase) {
    static constexpr std::array<std::string_view, 8> words{"idle",        "checking",   "up_to_date", "available",
                                                           "downloading", "installing", "updated",    "error"};
    auto index = static_cast<std::size_t>(phase);
    return index < words.size() ? words[index] : std::string_view();
}

std::string update_state_json(const UpdateState& state) {
    std::string out;
    common::json::Writer w(out);
    w.begin_object()
        .member("phase", update_phase_word(state.phase))
        .member("current_version", state.current_version)
        .member("latest_version", state.latest_version)
        .member("notes", state.notes)
        .member("progress_percent", static_cast<unsigned>(state.progress_percent))
        .member("error", state.error)
        .end_object();
    return out;
}

UpdateState idle_update_state() { return UpdateState{UpdatePhase::idle, std::string(version_text()), {}, {}, 0, {}}; }

UpdateState just_updated_state(std::string version) {
    return UpdateState{UpdatePhase::updated, std::string(version_text()), std::move(version), {}, 100, {}};
}

std::optional<std::string> shown_notes(const std::string& notes) {
    if (notes.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::nullopt;
    return notes;
}

UpdateState UpdateStateHolder::read() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void UpdateStateHolder::store(UpdateState next) {
    std::lock_guard lock(mutex_);
    state_ = std::move(next);
}

void emit_update_state(UpdateStateHolder& holder, shell::Shell* app, const UpdateState& next) {
    holder.store(next);
    if (!app) return;
    app->emit(update_state_event, nlohmann::json::parse(update_state_json(next)));
}

UpdateState read_update_state(const UpdateStateHolder& holder) { return holder.read(); }

UpdateState dismiss_update_notice(UpdateStateHolder& holder, shell::Shell* app) {
    auto phase = holder.read().phase;
    if (phase == UpdatePhase::up_to_date || phase == UpdatePhase::updated || phase == UpdatePhase::error)
        emit_update_state(holder, app, idle_update_state());
    return holder.read();
}

}  // namespace nimbra::app
