#include "tunnel/dispatch.h"

#include "tunnel/log.h"
#include "tunnel/control_json.h"
#include "tunnel/control_json.h"
#include "common/text.h"

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <utility>

namespace nimbra::tunnel {

namespace {

// A request for the controller is offered, never waited for: no sender, no room or no
// receiver, and it is dropped.
template <class T>
void offer(const std::optional<async::Sender<T>>& sender, T value) {
    if (!sender) return;
    (void)sender->try_send(std::move(value));
}

void write_stdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Whether a message that acts on the PC may be taken now; if not, says so.
bool consented(const ControlDispatch& with, const char* name) {
    if (with.access.granted() || with.auto_accept_rx.borrow()) return true;
    log()->warn("ignoring {} without the user's consent", name);
    return false;
}

}  // namespace

std::string viewer_status_line(std::uint64_t active) {
    if (active > 0) return fmt::format("[Status] Supporter verbunden ({} aktiv)\n", active);
    return "[Status] Kein Supporter aktiv \xE2\x80\x93 warte auf Verbindung...\n";
}

std::shared_ptr<common::BlockingPool> shared_blocking_pool() {
    static const auto pool = std::make_shared<common::BlockingPool>(2);
    return pool;
}

void send_sas_blocking(common::BlockingPool& pool, std::function<common::Result<void>()> request_sas,
                       LogCallback on_log) {
    boost::asio::post(pool.executor(), [request_sas = std::move(request_sas), on_log = std::move(on_log)]() mutable {
        auto requested = request_sas();
        if (requested) {
            // The service has accepted the request; it generates the sequence itself.
            if (on_log) (*on_log)(LogLevel::info, "Strg+Alt+Entf (SAS) angefordert", std::nullopt);
        } else {
            log()->warn("SendSAS failed err={}", requested.error());
            if (on_log) (*on_log)(LogLevel::warn, "Strg+Alt+Entf (SAS) fehlgeschlagen", requested.error());
        }
        on_log.reset();
    });
}

std::optional<SessionTerminated> dispatch_control(const TunnelFrame& frame, const ControlDispatch& with) {
    auto read = parse_tunnel_payload<ControlMsg>(frame);
    if (!read) {
        log()->warn("invalid control frame from relay err={}", plain(read.error_value()));
        return std::nullopt;
    }
    const TunnelConfig& config = with.config;
    const auto& listener = with.listener;
    std::optional<SessionTerminated> outcome;
    std::visit(
        [&](auto& msg) {
            using M = std::decay_t<decltype(msg)>;
            if constexpr (std::is_same_v<M, control::ViewerCount>) {
                log()->info("supporter viewer count changed active_viewers={}", msg.active);
                with.access.viewer_count(msg.active);
                with.viewers.relay_reported(msg.active);
                if (config.console) write_stdout(viewer_status_line(msg.active));
            } else if constexpr (std::is_same_v<M, control::SessionRequest>) {
                log()->info("incoming supporter access request supporter_name={} request_id={}", msg.supporter_name,
                            msg.request_id);
                // The user decides on access by this name: a control character in it shows as
                // what it is rather than reordering or breaking the sentence around it. The id
                // goes back to the relay, so it stays as sent.
                if (listener) {
                    msg.supporter_name = common::escape_controls(msg.supporter_name);
                    msg.supporter_email = common::escape_controls(msg.supporter_email);
                    listener->set_pending_request(msg);
                }
            } else if constexpr (std::is_same_v<M, control::SelectDisplay>) {
                log()->info("supporter requested display switch index={}", msg.index);
                if (consented(with, "SelectDisplay")) offer(config.select_display_tx, msg.index);
            } else if constexpr (std::is_same_v<M, control::SelectQuality>) {
                log()->info("supporter requested quality switch preset={}", pylk_proc::quality_word(msg.preset));
                if (consented(with, "SelectQuality")) offer(config.select_quality_tx, msg.preset);
            } else if constexpr (std::is_same_v<M, control::RequestElevation>) {
                log()->info("supporter requested Windows administrator elevation");
                if (consented(with, "RequestElevation")) {
                    if (listener) listener->mark_elevation_requested();
                    offer(config.elevation_tx, Unit{});
                }
            } else if constexpr (std::is_same_v<M, control::TriggerUpdate>) {
                log()->info("supporter triggered remote client update");
                if (consented(with, "TriggerUpdate")) offer(config.update_trigger_tx, Unit{});
            } else if constexpr (std::is_same_v<M, control::Chat>) {
                msg.message.sender_role = relay_chat_role;
                if (config.on_chat) (*config.on_chat)(std::move(msg.message));
            } else if constexpr (std::is_same_v<M, control::SendSas>) {
                if (!consented(with, "SendSas")) return;
                if (with.read_only_rx.borrow()) {
                    log()->warn("ignoring SendSas while session is read-only");
                } else if (!with.request_sas) {
                    log()->warn("ignoring SendSas: no service to ask here");
                } else {
                    auto pool = with.blocking ? with.blocking : shared_blocking_pool();
                    send_sas_blocking(*pool, with.request_sas, config.on_log);
                }
            } else if constexpr (std::is_same_v<M, control::Terminate>) {
                outcome = SessionTerminated{std::move(msg.reason)};
            } else if constexpr (std::is_same_v<M, control::Error>) {
                log()->warn("relay error message message={}", msg.message);
            }
            // The client's own messages, coming back from the relay, are ignored.
        },
        *read);
    return outcome;
}

}  // namespace nimbra::tunnel
