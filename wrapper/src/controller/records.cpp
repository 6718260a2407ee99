#include "controller/records.h"

namespace nimbra::controller {

std::pair<DisplaySender, DisplayReceiver> display_state_channel(DisplayState initial) {
    return async::make_watch<DisplayState>(std::move(initial));
}

std::optional<DisplayState> send_display_state(const DisplaySender& tx, DisplayState state) {
    return tx.send(std::move(state));
}

std::shared_ptr<pylk_proc::ExitChannel> make_exit_channel(const boost::asio::any_io_executor& executor) {
    return std::make_shared<pylk_proc::ExitChannel>(executor, exit_channel_capacity);
}

SessionChannels open_session_channels(bool read_only, bool auto_accept, std::vector<DisplayInfo> displays) {
    auto stop = async::make_watch<StopReason>(StopReason::running);
    auto read_only_watch = async::make_watch<bool>(read_only);
    auto auto_accept_watch = async::make_watch<bool>(auto_accept);
    auto control = async::make_channel<ControlMsg>(control_channel_capacity);
    auto display = display_state_channel(DisplayState{std::move(displays), 0});
    auto select_display = async::make_channel<std::uint64_t>(select_channel_capacity);
    auto quality = async::make_watch<QualityPreset>(QualityPreset::sharp);
    auto select_quality = async::make_channel<QualityPreset>(select_channel_capacity);
    return SessionChannels{std::move(stop),    std::move(read_only_watch), std::move(auto_accept_watch),
                           std::move(control), std::move(display),         std::move(select_display),
                           std::move(quality), std::move(select_quality)};
}

}  // namespace nimbra::controller
