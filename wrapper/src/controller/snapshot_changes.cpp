// The snapshot's state operations on their own, and the tunnel's reports carried into them.
#include "controller/controller.h"

#include <memory>

namespace nimbra::controller {

void mark_starting(const SnapshotSender& tx, std::string_view relay_url, bool read_only, bool auto_accept,
                   bool audio_enabled, const std::vector<DisplayInfo>& displays) {
    tx.send_modify([&](SessionSnapshot& s) {
        s.phase = SessionPhase::starting_pylk;
        s.relay_url = std::string(relay_url);
        s.read_only = read_only;
        s.auto_accept = auto_accept;
        s.audio_enabled = audio_enabled;
        s.displays = displays;
        s.selected_display = 0;
        s.quality_preset = QualityPreset::sharp;
        s.active_viewers = 0;
        s.session_code.reset();
        s.session_id.reset();
        s.viewer_url.reset();
        s.pending_request.reset();
        s.ttl_secs.reset();
        s.last_error.reset();
    });
}

void mark_start_failed(const SnapshotSender& tx) {
    tx.send_modify([](SessionSnapshot& s) {
        s.phase = SessionPhase::error;
        s.last_error = "Bildschirmfreigabe konnte nicht gestartet werden";
    });
}

void mark_stopped(const SnapshotSender& tx) {
    tx.send_modify([](SessionSnapshot& s) {
        s.phase = SessionPhase::stopped;
        s.session_code.reset();
        s.session_id.reset();
        s.viewer_url.reset();
        s.pending_request.reset();
        s.ttl_secs.reset();
        s.active_viewers = 0;
        s.elevation_requested = false;
    });
}

void mark_connected(const SnapshotSender& tx, std::string_view session_id, std::string_view session_code,
                    std::uint64_t ttl_secs, std::string_view viewer_url) {
    tx.send_modify([&](SessionSnapshot& s) {
        s.phase = SessionPhase::connected;
        s.session_id = std::string(session_id);
        s.session_code = std::string(session_code);
        s.viewer_url = std::string(viewer_url);
        s.ttl_secs = ttl_secs;
        s.active_viewers = 0;
        s.last_error.reset();
    });
}

void mark_reconnecting(const SnapshotSender& tx) {
    tx.send_modify([](SessionSnapshot& s) {
        s.phase = SessionPhase::reconnecting;
        s.last_error = "Verbindung zum Support-Server unterbrochen";
    });
}

void mark_ended_by_relay(const SnapshotSender& tx) {
    tx.send_modify([](SessionSnapshot& s) {
        s.phase = SessionPhase::stopped;
        s.active_viewers = 0;
        s.last_error = "Verbindung vom Server beendet";
    });
}

void mark_relay_lost(const SnapshotSender& tx) {
    tx.send_modify([](SessionSnapshot& s) {
        s.phase = SessionPhase::error;
        s.last_error = "Verbindung zum Support-Server abgebrochen";
    });
}

void mark_elevation_requested(const SnapshotSender& tx) {
    // An elevated process has nothing to ask for; the receivers are woken all the same.
    tx.send_modify([](SessionSnapshot& s) {
        if (!s.elevated) s.elevation_requested = true;
    });
}

void set_active_viewers(const SnapshotSender& tx, std::uint64_t count) {
    tx.send_modify([count](SessionSnapshot& s) {
        s.active_viewers = count;
        if (count != 0) s.pending_request.reset();
    });
}

void set_pending_request(const SnapshotSender& tx, PendingSessionRequest request) {
    tx.send_modify([&](SessionSnapshot& s) { s.pending_request = std::move(request); });
}

void clear_pending_request(const SnapshotSender& tx) {
    tx.send_modify([](SessionSnapshot& s) { s.pending_request.reset(); });
}

void set_auto_accept_state(const SnapshotSender& tx, bool auto_accept) {
    tx.send_modify([auto_accept](SessionSnapshot& s) {
        s.auto_accept = auto_accept;
        if (auto_accept) s.pending_request.reset();
    });
}

void set_start_settings(const SnapshotSender& tx, std::string_view relay_url, bool read_only, bool auto_accept,
                        bool audio_enabled) {
    tx.send_modify([&](SessionSnapshot& s) {
        s.relay_url = std::string(relay_url);
        s.read_only = read_only;
        s.auto_accept = auto_accept;
        s.audio_enabled = audio_enabled;
    });
}

void set_displays(const SnapshotSender& tx, std::vector<DisplayInfo> displays, std::uint64_t selected) {
    tx.send_modify([&](SessionSnapshot& s) {
        s.displays = std::move(displays);
        s.selected_display = selected;
    });
}

void set_displays_clear_error(const SnapshotSender& tx, std::vector<DisplayInfo> displays, std::uint64_t selected) {
    tx.send_modify([&](SessionSnapshot& s) {
        s.displays = std::move(displays);
        s.selected_display = selected;
        s.last_error.reset();
    });
}

void set_recovery_failed(const SnapshotSender& tx) {
    tx.send_modify(
        [](SessionSnapshot& s) { s.last_error = "Bildschirmfreigabe konnte nicht wiederhergestellt werden"; });
}

void set_last_error(const SnapshotSender& tx, std::string text) {
    tx.send_modify([&](SessionSnapshot& s) { s.last_error = std::move(text); });
}

namespace {

class SnapshotListener final : public tunnel::TunnelListener {
public:
    explicit SnapshotListener(SnapshotSender tx) : tx_(std::move(tx)) {}

    void connecting(bool again) override {
        const SessionPhase phase = again ? SessionPhase::reconnecting : SessionPhase::connecting;
        tx_.send_modify([phase](SessionSnapshot& s) { s.phase = phase; });
    }
    void mark_connected(std::string_view session_id, std::string_view session_code, std::uint64_t ttl_secs,
                        std::string_view viewer_url) override {
        controller::mark_connected(tx_, session_id, session_code, ttl_secs, viewer_url);
    }
    void mark_reconnecting() override { controller::mark_reconnecting(tx_); }
    void connection_closed() override {
        tx_.send_modify([](SessionSnapshot& s) {
            s.phase = SessionPhase::reconnecting;
            s.active_viewers = 0;
        });
    }
    void mark_ended_by_relay() override { controller::mark_ended_by_relay(tx_); }
    void stopped() override {
        tx_.send_modify([](SessionSnapshot& s) {
            s.phase = SessionPhase::stopped;
            s.active_viewers = 0;
        });
    }
    void set_active_viewers(std::uint64_t count, bool admitted) override {
        tx_.send_modify([&](SessionSnapshot& s) {
            s.active_viewers = count;
            if (admitted) s.pending_request.reset();
        });
    }
    void set_pending_request(const control::SessionRequest& request) override {
        controller::set_pending_request(
            tx_, PendingSessionRequest{request.request_id, request.supporter_name, request.supporter_email});
    }
    void mark_elevation_requested() override { controller::mark_elevation_requested(tx_); }

private:
    SnapshotSender tx_;
};

}  // namespace

std::shared_ptr<tunnel::TunnelListener> snapshot_listener(SnapshotSender tx) {
    return std::make_shared<SnapshotListener>(std::move(tx));
}

}  // namespace nimbra::controller
