#include "tunnel/viewers.h"

#include <algorithm>
#include <utility>

namespace nimbra::tunnel {

ViewerTally::ViewerTally(std::shared_ptr<TunnelListener> listener) : listener_(std::move(listener)) {}

void ViewerTally::show_locked(std::optional<std::uint64_t> relay_report) {
    const std::uint64_t shown = std::max(relay_, local_);
    const bool changed = shown != shown_;
    shown_ = shown;
    if (stopped_ || !listener_ || (!relay_report && !changed)) return;
    listener_->set_active_viewers(shown, relay_report && *relay_report != 0);
}

void ViewerTally::relay_reported(std::uint64_t count) {
    std::lock_guard guard(lock_);
    relay_ = count;
    show_locked(count);
}

void ViewerTally::local_opened() {
    std::lock_guard guard(lock_);
    ++local_;
    show_locked(std::nullopt);
}

void ViewerTally::local_ended() {
    std::lock_guard guard(lock_);
    if (local_ > 0) --local_;
    show_locked(std::nullopt);
}

void ViewerTally::stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
}

std::uint64_t ViewerTally::shown() const {
    std::lock_guard guard(lock_);
    return shown_;
}

ViewerTally::Open::Open(std::shared_ptr<ViewerTally> tally) : tally_(std::move(tally)) {
    if (tally_) tally_->local_opened();
}

ViewerTally::Open::~Open() {
    if (tally_) tally_->local_ended();
}

}  // namespace nimbra::tunnel
