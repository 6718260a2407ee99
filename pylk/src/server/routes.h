// The route table: every route the server answers, in four groups (main, files,
// recording, wait), without the sign-in and host/origin layers.
#pragma once

#include "http/router.h"
#include "server/app_state.h"

#include <string_view>

namespace pylk {

// The page's content security policy, as strict as the page allows: its scripts, worker,
// audio worklets, font and WebSocket come from the server itself, nothing runs inline;
// the one inline stylesheet and the styles the script sets need 'unsafe-inline', and the
// drawn cursor is a data: image. A name or title that slipped past the escaping still
// could not run a script.
inline constexpr std::string_view page_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; form-action 'self'";

http::Router build_router(const AppState& state);

// The main group: the page, its scripts and assets, /healthz, /stats, /ws.
http::Router main_routes(const AppState& state);

// The /stats object: the pipeline counters and one entry per subscriber.
std::string stats_json(Hub& hub);

}  // namespace pylk
