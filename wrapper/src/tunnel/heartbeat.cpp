#include "tunnel/heartbeat.h"

#include "tunnel/control_json.h"

namespace nimbra::tunnel {

Result<TunnelFrame> heartbeat_frame(std::uint64_t ts_ms, bool read_only, const DisplayState& displays,
                                    QualityPreset quality) {
    control::Heartbeat beat;
    beat.ts_ms = ts_ms;
    beat.read_only = read_only;
    beat.displays = displays.displays;
    beat.selected_display = displays.selected_display;
    beat.quality_preset = quality;
    return control_frame(ControlMsg{std::move(beat)});
}

}  // namespace nimbra::tunnel
