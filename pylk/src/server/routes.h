// The route table: every route the server answers, in four groups (main, files,
// recording, wait), without the sign-in and host/origin layers.
#pragma once

#include "server/app_state.h"
#include "server/router.h"

namespace pylk {

http::Router build_router(const AppState& state);

// The main group: the page, its scripts and assets, /healthz, /stats, /ws.
http::Router main_routes(const AppState& state);

// The /stats object: the pipeline counters and one entry per subscriber.
std::string stats_json(Hub& hub);

}  // namespace pylk
