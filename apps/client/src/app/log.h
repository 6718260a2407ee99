// The support program's logger.
#pragma once

#include "common/log.h"

namespace nimbra::app {

inline std::shared_ptr<spdlog::logger> logger() { return common::log::get("nimbra_support"); }

}  // namespace nimbra::app
