// The count of connected supporters that the PC shows: the larger of the relay's report and
// the tunnel's own WebSocket streams open to pylk. The relay's count alone would let a relay
// that reports none while its streams reach pylk hide a viewer from the user; the streams
// alone would miss a supporter whose page is still loading.
//
// One per relay connection. The session feeds the relay's `viewer_count`, the WebSocket
// streams their opening and their end; once the connection is over (`stop`), nothing is
// shown any more, so that streams ending late cannot overwrite what the next connection
// shows.
#pragma once

#include "tunnel/listener.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace nimbra::tunnel {

class ViewerTally {
public:
    // Without a listener the counts are kept but shown nowhere.
    explicit ViewerTally(std::shared_ptr<TunnelListener> listener);

    // The relay's count: shown (as the larger of both) each time; a count above 0 also
    // clears the pending request, the user having let a supporter in.
    void relay_reported(std::uint64_t count);
    // A local WebSocket of the tunnel opened or ended: shown when the larger count changes.
    void local_opened();
    void local_ended();
    void stop();

    std::uint64_t shown() const;

    // Counts a local WebSocket for as long as it lives; none: counts nothing.
    class Open {
    public:
        explicit Open(std::shared_ptr<ViewerTally> tally);
        ~Open();
        Open(const Open&) = delete;
        Open& operator=(const Open&) = delete;

    private:
        std::shared_ptr<ViewerTally> tally_;
    };

private:
    void show_locked(std::optional<std::uint64_t> relay_report);

    mutable std::mutex lock_;
    std::shared_ptr<TunnelListener> listener_;
    std::uint64_t relay_ = 0;
    std::uint64_t local_ = 0;
    std::uint64_t shown_ = 0;
    bool stopped_ = false;
};

}  // namespace nimbra::tunnel
