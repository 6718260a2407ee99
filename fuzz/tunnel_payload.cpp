// Tunnel payloads: any bytes are read as each record the relay may send. A refused payload
// says so with the fixed outer text; an accepted record, written again, is JSON that
// nlohmann's parser accepts and that reads back to the same record.
#include "fuzz_input.h"
#include "tunnel/control_json.h"
#include "tunnel/streams.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace {

using namespace nimbra::tunnel;

template <class T>
void check(const TunnelFrame& frame) {
    auto record = parse_tunnel_payload<T>(frame);
    if (!record) {
        if (plain(record.error_value()) != "deserialize tunnel json payload") std::abort();
        return;
    }
    Result<TunnelFrame> again = common::make_error("");
    if constexpr (std::is_same_v<T, ControlMsg>) {
        again = control_frame(*record);
        (void)fmt_control_msg(*record);
    } else {
        again = json_frame(frame.kind, frame.stream_id, *record);
    }
    if (!again) std::abort();
    if (!nlohmann::json::accept(again->payload.text())) std::abort();
    auto back = parse_tunnel_payload<T>(*again);
    if (!back || !(*back == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const TunnelFrame frame{TunnelFrameKind::Control, 0, SharedBytes(std::string(pylk::fuzz::as_text(data, size)))};
    check<ControlMsg>(frame);
    check<HttpRequestHead>(frame);
    check<WsOpenHead>(frame);
    check<WsClosePayload>(frame);
    return 0;
}
