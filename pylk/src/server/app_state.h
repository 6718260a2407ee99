// What every main-route handler and WebSocket session receives. Copies are cheap:
// the large members are shared.
#pragma once

#include "common/channel.h"
#include "files/files_config.h"
#include "hub/hub.h"
#include "record/recordings.h"
#include "common/blocking.h"
#include "server/content.h"

#include <memory>
#include <optional>

namespace pylk {

struct AppState {
    std::optional<common::Sender<MicMessage>> mic_tx;  // only when the microphone service runs
    Clock::time_point started;                         // the time base of ping stamps
    std::shared_ptr<Hub> hub;
    std::shared_ptr<const FilesConfig> files;
    std::shared_ptr<common::BlockingPool> blocking;  // the handlers' blocking work
    std::shared_ptr<Recordings> recordings;
    SharedBytes index_html;
    Favicon favicon;
    bool audio_enabled = false;
    bool resize_enabled = false;
    bool read_only = false;
};

}  // namespace pylk
