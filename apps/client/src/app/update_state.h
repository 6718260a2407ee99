// The client-update state the page shows (a notice, a progress bar, an error), the holder
// the window keeps it in, and the one way to change it: store, then tell the page.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::shell {
class Shell;
}

namespace nimbra::app {

enum class UpdatePhase : std::uint8_t {
    idle,
    checking,
    up_to_date,
    available,
    downloading,
    installing,
    updated,
    error
};

inline constexpr std::string_view update_state_event = "update-state";

std::string_view update_phase_word(UpdatePhase phase);

struct UpdateState {
    UpdatePhase phase = UpdatePhase::idle;
    std::string current_version;
    std::optional<std::string> latest_version;
    std::optional<std::string> notes;  // none when missing or only white space
    std::uint8_t progress_percent = 0;
    std::optional<std::string> error;
    bool operator==(const UpdateState&) const = default;
};

// Compact, every key present in field order, absent values as null.
std::string update_state_json(const UpdateState& state);

// {idle, this program's version, none, none, 0, none}.
UpdateState idle_update_state();
// What a start right after an update to `version` shows.
UpdateState just_updated_state(std::string version);

// An update's notes as the page shows them: none when they hold nothing but white space.
std::optional<std::string> shown_notes(const std::string& notes);

// "update state lock" around the record; held only to copy or replace it.
class UpdateStateHolder {
public:
    explicit UpdateStateHolder(UpdateState initial) : state_(std::move(initial)) {}
    UpdateState read() const;
    void store(UpdateState next);

private:
    mutable std::mutex mutex_;
    UpdateState state_;
};

// Stores `next`, then emits "update-state" with it (the lock is released by then, so a
// listener that reads the state back never waits on us). `app` may be null (no window).
void emit_update_state(UpdateStateHolder& holder, shell::Shell* app, const UpdateState& next);
UpdateState read_update_state(const UpdateStateHolder& holder);

// Resets a finished notice (up_to_date, updated, error) to idle; other phases stay. The
// state as it is afterwards.
UpdateState dismiss_update_notice(UpdateStateHolder& holder, shell::Shell* app);

}  // namespace nimbra::app
